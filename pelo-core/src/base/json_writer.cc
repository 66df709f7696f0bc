#include "base/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_cursor.h"
#include "base/json_words.h"

namespace pelo {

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

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// The escape appendJsonString writes for `c`, or 0 when `c` is copied as it
// is; wrapAsJsonString's table of lengths is derived from it.
// appendJsonString keeps its own switch of fixed appends: appending these
// variable-length escapes there measured a few percent slower on strip. A
// test compares the two over every byte value. `escape` receives up to 6
// bytes.
constexpr size_t escapeOf(unsigned char c, char* escape) {
  if (c >= 0x20 && c != '"' && c != '\\') return 0;
  escape[0] = '\\';
  switch (c) {
    case '"':
      escape[1] = '"';
      return 2;
    case '\\':
      escape[1] = '\\';
      return 2;
    case '\b':
      escape[1] = 'b';
      return 2;
    case '\f':
      escape[1] = 'f';
      return 2;
    case '\n':
      escape[1] = 'n';
      return 2;
    case '\r':
      escape[1] = 'r';
      return 2;
    case '\t':
      escape[1] = 't';
      return 2;
    default:
      escape[1] = 'u';
      escape[2] = '0';
      escape[3] = '0';
      escape[4] = HEX_DIGITS[c >> 4];
      escape[5] = HEX_DIGITS[c & 15];
      return 6;
  }
}

}  // namespace

void appendJsonString(std::string_view s, std::string& out) {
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
        out += HEX_DIGITS[c >> 4];
        out += HEX_DIGITS[c & 15];
    }
  }
  out.append(data + runStart, n - runStart);
  out += '"';
}

void wrapAsJsonString(std::string& s, std::string_view before, std::string_view after) {
  // The bytes each escape adds to its one byte.
  static constexpr auto EXTRA = [] {
    std::array<uint8_t, 256> extra{};
    char escape[6] = {};
    for (int c = 0; c < 256; ++c) {
      const size_t len = escapeOf(static_cast<unsigned char>(c), escape);
      extra[c] = static_cast<uint8_t>(len == 0 ? 0 : len - 1);
    }
    return extra;
  }();
  const size_t n = s.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  size_t extra = 0;
  for (size_t i = 0; i < n;) {
    if (n - i >= 8 && json_words::plainForWriter(s.data() + i)) {
      i += 8;
      continue;
    }
    extra += EXTRA[bytes[i]];
    ++i;
  }
  const size_t total = before.size() + 1 + n + extra + 1 + after.size();
  s.resize(total);
  char* d = s.data();
  size_t w = total - after.size();
  std::memcpy(d + w, after.data(), after.size());
  d[--w] = '"';
  // From the end backwards, so that every byte is read before the text
  // moving right can reach it: what is left to read, [0, r), always ends
  // before w minus its escaped length, which is at least r.
  char escape[6];
  size_t r = n;
  while (r > 0) {
    if (w - r == before.size() + 1) {
      // Nothing left to escape: the rest moves as one block.
      std::memmove(d + before.size() + 1, d, r);
      break;
    }
    if (r >= 8 && json_words::plainForWriter(d + r - 8)) {
      r -= 8;
      w -= 8;
      std::memmove(d + w, d + r, 8);
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(d[--r]);
    if (EXTRA[c] == 0) {
      d[--w] = static_cast<char>(c);
      continue;
    }
    const size_t len = escapeOf(c, escape);
    w -= len;
    std::memcpy(d + w, escape, len);
  }
  d[before.size()] = '"';
  std::memcpy(d, before.data(), before.size());
}

namespace {

// The writer proper; `flush`, when set, takes the text written so far each
// time it passes `chunkBytes`, so a large answer never sits whole in memory.
struct Writer {
  std::string& out;
  size_t chunkBytes;
  const std::function<void(std::string_view)>* flush;
  // A value left out: its place in `out` is recorded in holeAt instead.
  const JsonValue* hole = nullptr;
  size_t holeAt = std::string::npos;

  void maybeFlush() {
    if (flush != nullptr && out.size() >= chunkBytes) {
      (*flush)(out);
      out.clear();
    }
  }

  void write(const JsonValue& value) {
    if (&value == hole) {
      holeAt = out.size();
      return;
    }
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
  Writer{out, 0, nullptr, nullptr, std::string::npos}.write(value);
}

void writeJsonChunked(const JsonValue& value, size_t chunkBytes,
                      const std::function<void(std::string_view)>& flush) {
  std::string out;
  out.reserve(chunkBytes * 2);
  Writer{out, chunkBytes, &flush, nullptr, std::string::npos}.write(value);
  flush(out);
}

bool writeJsonAround(const JsonValue& value, const JsonValue& hole, std::string& before,
                     std::string& after) {
  before.clear();
  Writer writer{before, 0, nullptr, &hole, std::string::npos};
  writer.write(value);
  if (writer.holeAt == std::string::npos) return false;
  after.assign(before, writer.holeAt);
  before.resize(writer.holeAt);
  return true;
}

std::string toJson(const JsonValue& value) {
  std::string out;
  writeJson(value, out);
  return out;
}

bool writeCanonicalJson(JsonCursor& c, std::string& out) {
  switch (c.peekNonWs()) {
    case '"': {
      c.eat();
      std::string scratch;
      std::string_view s;
      if (!c.parseStringView(s, scratch)) return false;
      appendJsonString(s, out);
      return true;
    }
    case '[': {
      if (!c.enter()) return false;
      out += '[';
      bool firstElement = true;
      bool wroteAny = false;
      for (;;) {
        bool has;
        if (!c.nextElement(firstElement, has)) return false;
        if (!has) break;
        if (wroteAny) out += ',';
        wroteAny = true;
        if (!writeCanonicalJson(c, out)) return false;
      }
      out += ']';
      return c.endArray();
    }
    case '{': {
      struct Member {
        std::string key;
        std::string text;  // the value, already in the writer's form
      };
      std::vector<Member> members;
      bool ok = c.forEachMember([&](std::string_view key) {
        members.push_back(Member{std::string(key), {}});
        return writeCanonicalJson(c, members.back().text);
      });
      if (!ok) return false;
      sortKeepingLastOfEqualKeys(members, [](const Member& m) { return std::string_view(m.key); });
      out += '{';
      for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += ',';
        appendJsonString(members[i].key, out);
        out += ':';
        out += members[i].text;
      }
      out += '}';
      return true;
    }
    default: {
      JsonValue v;
      if (!c.parseValue(v)) return false;
      writeJson(v, out);
      return true;
    }
  }
}

}  // namespace pelo
