#include "base/json_cursor.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "base/json_words.h"
#include "base/utf8.h"

namespace pelo {

JsonValue JsonNumber::toValue() const {
  switch (kind) {
    case Kind::Unsigned:
      return JsonValue(u);
    case Kind::Signed:
      return JsonValue(i);
    case Kind::Double:
      return JsonValue::number(d);
  }
  return JsonValue();
}

std::string JsonNumber::describe() const {
  switch (kind) {
    case Kind::Unsigned:
      return describeFoundInteger(u);
    case Kind::Signed:
      return describeFoundInteger(i);
    case Kind::Double:
      return describeFoundDouble(d);
  }
  return "";
}

namespace {

bool isDigit(int c) { return c >= '0' && c <= '9'; }

// A string byte the reader only copies (as json_words::plainPrefixForReader
// counts them).
bool isPlainStringByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUtf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The value of a literal that does not fit an integer. Infinity means the
// literal is out of range; underflow yields zero, as it should.
double literalToDouble(const char* begin, const char* end) {
  double d = 0;
  auto r = std::from_chars(begin, end, d);
  if (r.ec == std::errc()) return d;
  std::string copy(begin, end);
  return std::strtod(copy.c_str(), nullptr);
}

}  // namespace

std::string JsonCursor::errorMessage() const {
  return message_ + jsonPositionSuffix(std::string_view(begin_, end_ - begin_), errorOffset_);
}

bool JsonCursor::failWith(std::string message, size_t offset) {
  if (!failed_) {
    failed_ = true;
    message_ = std::move(message);
    errorOffset_ = offset;
  }
  return false;
}

bool JsonCursor::failPeek(JsonErrorCode code) {
  size_t at = offset() + 1;
  size_t len = static_cast<size_t>(end_ - begin_);
  return failWith(jsonErrorText(code), at < len ? at : len);
}

bool JsonCursor::parseIdent(const char* rest) {
  for (; *rest; ++rest) {
    if (p_ >= end_) return fail(JsonErrorCode::EofWhileParsingValue);
    if (*p_++ != *rest) return fail(JsonErrorCode::ExpectedSomeIdent);
  }
  return true;
}

bool JsonCursor::enter() {
  if (depth_ >= MAX_DEPTH) return failPeek(JsonErrorCode::RecursionLimitExceeded);
  ++depth_;
  ++p_;
  return true;
}

bool JsonCursor::decodeHex(uint32_t& n) {
  if (end_ - p_ < 4) {
    p_ = end_;
    return fail(JsonErrorCode::EofWhileParsingString);
  }
  n = 0;
  for (int i = 0; i < 4; ++i) {
    int v = hexVal(*p_++);
    if (v < 0) return fail(JsonErrorCode::InvalidEscape);
    n = (n << 4) | static_cast<uint32_t>(v);
  }
  return true;
}

// After the backslash. `out` is null when the string is only being skipped;
// escapes are checked the same way either way.
bool JsonCursor::parseEscape(std::string* out) {
  if (p_ >= end_) return fail(JsonErrorCode::EofWhileParsingString);
  char c = *p_++;
  char plain;
  switch (c) {
    case '"':
      plain = '"';
      break;
    case '\\':
      plain = '\\';
      break;
    case '/':
      plain = '/';
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u': {
      uint32_t n;
      if (!decodeHex(n)) return false;
      if (n >= 0xDC00 && n <= 0xDFFF) return fail(JsonErrorCode::LoneLeadingSurrogateInHexEscape);
      if (n >= 0xD800 && n <= 0xDBFF) {
        // A leading surrogate must be followed by \u and a trailing one.
        for (char want : {'\\', 'u'}) {
          if (p_ >= end_) return fail(JsonErrorCode::EofWhileParsingString);
          if (*p_++ != want) return fail(JsonErrorCode::UnexpectedEndOfHexEscape);
        }
        uint32_t n2;
        if (!decodeHex(n2)) return false;
        if (n2 < 0xDC00 || n2 > 0xDFFF) {
          return fail(JsonErrorCode::LoneLeadingSurrogateInHexEscape);
        }
        n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
      }
      if (out) appendUtf8(n, *out);
      return true;
    }
    default:
      return fail(JsonErrorCode::InvalidEscape);
  }
  if (out) *out += plain;
  return true;
}

// Reads the rest of a string after its opening quote. Parsing and skipping
// both come here, so escapes, control bytes and UTF-8 are checked, and
// reported at the same positions, whether the text is kept or not:
// - Nothing: the string is only checked (skipping); both pointers are null;
// - Text: the unescaped text is stored in *text;
// - ViewOrText: a string without escapes stays where it is in the input and
//   *view points at it; otherwise it is unescaped into *text, which *view
//   then shows.
template <JsonCursor::StringKept KEPT>
bool JsonCursor::readString(std::string_view* view, std::string* text) {
  constexpr bool KEEP = KEPT != StringKept::Nothing;
  constexpr bool VIEW = KEPT == StringKept::ViewOrText;
  // The scan runs on locals: p_ is written back before anything that reads
  // or reports it, so the compiler need not reload it after every write to
  // *text.
  const char* p = p_;
  const char* const end = end_;
  const char* run = p;  // the bytes since the last escape, not yet in *text
  bool escaped = false;
  bool badUtf8 = false;
  if constexpr (KEEP) text->clear();
  for (;;) {
    // Straight to the next byte that needs a look: a word at a time, and
    // within the last word to the byte itself.
    for (;;) {
      if (end - p < 8) {
        while (p < end && isPlainStringByte(static_cast<unsigned char>(*p))) ++p;
        break;
      }
      unsigned plain = json_words::plainPrefixForReader(p);
      p += plain;
      if (plain < 8) break;
    }
    if (p >= end) {
      p_ = p;
      return fail(JsonErrorCode::EofWhileParsingString);
    }
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      p_ = p + 1;
      // Invalid UTF-8 is reported once the whole string has been read.
      if (badUtf8) return fail(JsonErrorCode::InvalidUnicodeCodePoint);
      if constexpr (KEEP) {
        if (VIEW && !escaped) {
          *view = std::string_view(run, static_cast<size_t>(p - run));
          return true;
        }
        text->append(run, p);
        if constexpr (VIEW) *view = *text;
      }
      return true;
    }
    if (c == '\\') {
      if constexpr (KEEP) text->append(run, p);
      escaped = true;
      p_ = p + 1;
      if (!parseEscape(text)) return false;
      p = p_;
      run = p;
    } else if (c < 0x20) {
      p_ = p + 1;  // reported just past the offending byte, like every syntax error
      return fail(JsonErrorCode::ControlCharacterWhileParsingString);
    } else if (c >= 0x80) {
      size_t n = utf8SequenceLength(reinterpret_cast<const unsigned char*>(p),
                                    reinterpret_cast<const unsigned char*>(end));
      if (n == 0) {
        badUtf8 = true;
        n = 1;
      }
      p += n;
    } else {
      ++p;
    }
  }
}

bool JsonCursor::parseStringView(std::string_view& out, std::string& scratch) {
  return readString<StringKept::ViewOrText>(&out, &scratch);
}

bool JsonCursor::skipString() {
  return readString<StringKept::Nothing>(nullptr, nullptr);
}

// From the first digit of a literal (its '-', if any, already eaten when
// `negative`). `out` null: the literal is only checked, as when skipping. The
// grammar and the range are checked either way, so a skipped number fails
// exactly where a parsed one would.
bool JsonCursor::readNumber(bool negative, JsonNumber* out) {
  const char* start = negative ? p_ - 1 : p_;
  if (p_ >= end_) return fail(JsonErrorCode::EofWhileParsingValue);
  char first = *p_++;
  uint64_t significand = 0;
  bool fitsInteger = true;
  if (first == '0') {
    if (p_ < end_ && isDigit(*p_)) return failPeek(JsonErrorCode::InvalidNumber);
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<uint64_t>(first - '0');
    while (p_ < end_ && isDigit(*p_)) {
      uint64_t digit = static_cast<uint64_t>(*p_ - '0');
      if (fitsInteger && significand > (UINT64_MAX - digit) / 10) fitsInteger = false;
      if (fitsInteger) significand = significand * 10 + digit;
      ++p_;
    }
  } else {
    return fail(JsonErrorCode::InvalidNumber);
  }
  bool isFloat = !fitsInteger;
  if (p_ < end_ && *p_ == '.') {
    isFloat = true;
    ++p_;
    const char* digits = p_;
    while (p_ < end_ && isDigit(*p_)) ++p_;
    if (p_ == digits) {
      return failPeek(p_ < end_ ? JsonErrorCode::InvalidNumber
                                : JsonErrorCode::EofWhileParsingValue);
    }
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    isFloat = true;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_) return fail(JsonErrorCode::EofWhileParsingValue);
    if (!isDigit(*p_++)) return fail(JsonErrorCode::InvalidNumber);
    while (p_ < end_ && isDigit(*p_)) ++p_;
  }
  if (isFloat) {
    double d = literalToDouble(start, p_);
    if (std::isinf(d)) return fail(JsonErrorCode::NumberOutOfRange);
    if (out != nullptr) {
      out->kind = JsonNumber::Kind::Double;
      out->d = d;
    }
    return true;
  }
  if (out == nullptr) return true;
  if (!negative) {
    out->kind = JsonNumber::Kind::Unsigned;
    out->u = significand;
  } else if (significand == 0 || significand > (uint64_t{1} << 63)) {
    // "-0" and negatives below the signed range are doubles.
    out->kind = JsonNumber::Kind::Double;
    out->d = -static_cast<double>(significand);
  } else {
    out->kind = JsonNumber::Kind::Signed;
    out->i = static_cast<int64_t>(0 - significand);
  }
  return true;
}

bool JsonCursor::finish() {
  if (failed_) return false;
  if (peekNonWs() >= 0) return failPeek(JsonErrorCode::TrailingCharacters);
  return true;
}

bool JsonCursor::parseValue(JsonValue& out) {
  if (failed_) return false;
  int c = peekNonWs();
  switch (c) {
    case -1:
      return failPeek(JsonErrorCode::EofWhileParsingValue);
    case 'n':
      eat();
      out = JsonValue();
      return parseIdent("ull");
    case 't':
      eat();
      out = JsonValue(true);
      return parseIdent("rue");
    case 'f':
      eat();
      out = JsonValue(false);
      return parseIdent("alse");
    case '"': {
      eat();
      std::string s;
      if (!readString<StringKept::Text>(nullptr, &s)) return false;
      out = JsonValue(std::move(s));
      return true;
    }
    case '[': {
      if (!enter()) return false;
      JsonArray array;
      bool first = true;
      for (;;) {
        bool has;
        if (!nextElement(first, has)) return false;
        if (!has) break;
        array.emplace_back();
        if (!parseValue(array.back())) return false;
      }
      out = JsonValue(std::move(array));
      return endArray();
    }
    case '{': {
      JsonObject object;
      bool ok = forEachMember([&](std::string_view key) {
        JsonValue value;
        if (!parseValue(value)) return false;
        object.appendUnordered(std::string(key), std::move(value));
        return true;
      });
      if (!ok) return false;
      object.normalize();
      out = JsonValue(std::move(object));
      return true;
    }
    default:
      if (c == '-' || isDigit(c)) {
        bool negative = c == '-';
        if (negative) eat();
        JsonNumber n;
        if (!readNumber(negative, &n)) return false;
        out = n.toValue();
        return true;
      }
      return failPeek(JsonErrorCode::ExpectedSomeValue);
  }
}

bool JsonCursor::skipValue() {
  if (failed_) return false;
  int c = peekNonWs();
  switch (c) {
    case -1:
      return failPeek(JsonErrorCode::EofWhileParsingValue);
    case 'n':
      eat();
      return parseIdent("ull");
    case 't':
      eat();
      return parseIdent("rue");
    case 'f':
      eat();
      return parseIdent("alse");
    case '"':
      eat();
      return skipString();
    case '[': {
      if (!enter()) return false;
      bool first = true;
      for (;;) {
        bool has;
        if (!nextElement(first, has, true)) return false;
        if (!has) return endArray();
        if (!skipValue()) return false;
      }
    }
    case '{':
      return readMembers<true>([](std::string_view) { return true; },
                               [this](std::string_view) { return skipValue(); });
    default:
      if (c == '-' || isDigit(c)) {
        bool negative = c == '-';
        if (negative) eat();
        return readNumber(negative, nullptr);
      }
      return failPeek(JsonErrorCode::ExpectedSomeValue);
  }
}

bool JsonCursor::describeUnexpected(std::string& found) {
  int c = peekNonWs();
  switch (c) {
    case 'n':
      eat();
      found = JSON_FOUND_NULL;
      return parseIdent("ull");
    case 't':
      eat();
      found = describeFoundBool(true);
      return parseIdent("rue");
    case 'f':
      eat();
      found = describeFoundBool(false);
      return parseIdent("alse");
    case '"': {
      eat();
      std::string s;
      if (!readString<StringKept::Text>(nullptr, &s)) return false;
      found = describeFoundString(s);
      return true;
    }
    case '[':
      found = JSON_FOUND_SEQUENCE;
      return true;
    case '{':
      found = JSON_FOUND_MAP;
      return true;
    default:
      if (c == '-' || isDigit(c)) {
        bool negative = c == '-';
        if (negative) eat();
        JsonNumber n;
        if (!readNumber(negative, &n)) return false;
        found = n.describe();
        return true;
      }
      return failPeek(JsonErrorCode::ExpectedSomeValue);
  }
}

}  // namespace pelo
