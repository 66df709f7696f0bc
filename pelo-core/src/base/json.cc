#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>

#include "base/json_cursor.h"
#include "base/json_words.h"

namespace pelo {

namespace {

bool keyLess(const JsonObject::Member& m, std::string_view key) {
  return std::string_view(m.first) < key;
}

}  // namespace

JsonObject::JsonObject() = default;
JsonObject::~JsonObject() = default;
JsonObject::JsonObject(const JsonObject&) = default;
JsonObject::JsonObject(JsonObject&&) noexcept = default;
JsonObject& JsonObject::operator=(const JsonObject&) = default;
JsonObject& JsonObject::operator=(JsonObject&&) noexcept = default;

JsonValue* JsonObject::find(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, keyLess);
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

const JsonValue* JsonObject::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, keyLess);
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

void JsonObject::set(std::string key, JsonValue value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, keyLess);
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    members_.insert(it, JsonMember{std::move(key), std::move(value)});
  }
}

bool JsonObject::erase(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, keyLess);
  if (it == members_.end() || it->first != key) return false;
  members_.erase(it);
  return true;
}

void JsonObject::appendUnordered(std::string key, JsonValue value) {
  members_.push_back(JsonMember{std::move(key), std::move(value)});
}

void JsonObject::normalize() {
  std::stable_sort(members_.begin(), members_.end(),
                   [](const Member& a, const Member& b) { return a.first < b.first; });
  // Of equal keys keep the last one in text order.
  auto out = members_.begin();
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    auto next = it + 1;
    if (next != members_.end() && next->first == it->first) continue;
    if (out != it) *out = std::move(*it);
    ++out;
  }
  members_.erase(out, members_.end());
}

bool JsonValue::operator==(const JsonValue& other) const {
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return asBool() == other.asBool();
    case Kind::Unsigned:
      return asUnsigned() == other.asUnsigned();
    case Kind::Signed:
      return asSigned() == other.asSigned();
    case Kind::Double:
      return asDouble() == other.asDouble();
    case Kind::String:
      return asString() == other.asString();
    case Kind::Array:
      return asArray() == other.asArray();
    case Kind::Object: {
      const JsonObject& a = asObject();
      const JsonObject& b = other.asObject();
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }
  }
  return false;
}

void appendJsonDouble(double d, std::string& out) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits from the standard library, laid out the way
  // JSON readers and people expect: plain decimals for moderate magnitudes,
  // ".0" on integral values, exponent form (1e21, 1.5e-7) outside them.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  bool negative = !sci.empty() && sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  size_t ePos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, ePos)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::string_view expText = sci.substr(ePos + 1);
  if (!expText.empty() && expText[0] == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int k = exp10 - (length - 1);  // value = digits * 10^k
  const int kk = length + k;           // position of the decimal point
  if (negative) out += '-';
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<size_t>(kk));
    out += '.';
    out.append(digits, static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

void appendJsonString(std::string_view s, std::string& out) {
  static constexpr char HEX[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const char* data = s.data();
  size_t n = s.size();
  size_t runStart = 0;
  size_t i = 0;
  while (i < n) {
    if (n - i >= 8 && json_words::plainForWriter(data + i)) {
      i += 8;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(data + runStart, i - runStart);
    runStart = ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += HEX[c >> 4];
        out += HEX[c & 15];
    }
  }
  out.append(data + runStart, n - runStart);
  out += '"';
}

namespace {

// The writer proper; `flush`, when set, takes the text written so far each
// time it passes `chunkBytes`, so a large answer never sits whole in memory.
struct Writer {
  std::string& out;
  size_t chunkBytes;
  const std::function<void(std::string_view)>* flush;

  void maybeFlush() {
    if (flush != nullptr && out.size() >= chunkBytes) {
      (*flush)(out);
      out.clear();
    }
  }

  void write(const JsonValue& value) {
    switch (value.kind()) {
      case JsonValue::Kind::Null:
        out += "null";
        return;
      case JsonValue::Kind::Bool:
        out += value.asBool() ? "true" : "false";
        return;
      case JsonValue::Kind::Unsigned: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, value.asUnsigned());
        out.append(buf, r.ptr);
        return;
      }
      case JsonValue::Kind::Signed: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, value.asSigned());
        out.append(buf, r.ptr);
        return;
      }
      case JsonValue::Kind::Double:
        appendJsonDouble(value.asDouble(), out);
        return;
      case JsonValue::Kind::String:
        appendJsonString(value.asString(), out);
        maybeFlush();
        return;
      case JsonValue::Kind::Array: {
        out += '[';
        bool first = true;
        for (const JsonValue& v : value.asArray()) {
          if (!first) out += ',';
          first = false;
          write(v);
          maybeFlush();
        }
        out += ']';
        return;
      }
      case JsonValue::Kind::Object: {
        out += '{';
        bool first = true;
        for (const auto& [k, v] : value.asObject()) {
          if (!first) out += ',';
          first = false;
          appendJsonString(k, out);
          out += ':';
          write(v);
        }
        out += '}';
        return;
      }
    }
  }
};

}  // namespace

void writeJson(const JsonValue& value, std::string& out) {
  Writer{out, 0, nullptr}.write(value);
}

void writeJsonChunked(const JsonValue& value, size_t chunkBytes,
                      const std::function<void(std::string_view)>& flush) {
  std::string out;
  out.reserve(chunkBytes * 2);
  Writer{out, chunkBytes, &flush}.write(value);
  flush(out);
}

std::string toJson(const JsonValue& value) {
  std::string out;
  writeJson(value, out);
  return out;
}

Result<JsonValue> parseJson(std::string_view text) {
  JsonCursor cursor(text);
  JsonValue value;
  if (!cursor.parseValue(value) || !cursor.finish()) {
    return fail(Error{cursor.errorMessage()});
  }
  return value;
}

}  // namespace pelo
