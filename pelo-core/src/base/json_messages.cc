/*
 * Turns the reader's error codes, byte offsets and found values into message text. JsonCursor
 * stores the text for a code together with an offset, and works out the line and column only when
 * the full message is asked for. The describe functions wrap a value in its type name for type
 * errors. Nothing here keeps state, so calls may come in any order.
 */
#include "base/json_messages.h"

#include <cstring>

#include "base/json_writer.h"

namespace pelo {

const char* jsonErrorText(JsonErrorCode code) {
  switch (code) {
    case JsonErrorCode::EofWhileParsingList:
      return "EOF while parsing a list";
    case JsonErrorCode::EofWhileParsingObject:
      return "EOF while parsing an object";
    case JsonErrorCode::EofWhileParsingString:
      return "EOF while parsing a string";
    case JsonErrorCode::EofWhileParsingValue:
      return "EOF while parsing a value";
    case JsonErrorCode::ExpectedColon:
      return "expected `:`";
    case JsonErrorCode::ExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case JsonErrorCode::ExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case JsonErrorCode::ExpectedSomeIdent:
      return "expected ident";
    case JsonErrorCode::ExpectedSomeValue:
      return "expected value";
    case JsonErrorCode::InvalidEscape:
      return "invalid escape";
    case JsonErrorCode::InvalidNumber:
      return "invalid number";
    case JsonErrorCode::NumberOutOfRange:
      return "number out of range";
    case JsonErrorCode::InvalidUnicodeCodePoint:
      return "invalid unicode code point";
    case JsonErrorCode::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case JsonErrorCode::KeyMustBeAString:
      return "key must be a string";
    case JsonErrorCode::LoneLeadingSurrogateInHexEscape:
      return "lone leading surrogate in hex escape";
    case JsonErrorCode::TrailingComma:
      return "trailing comma";
    case JsonErrorCode::TrailingCharacters:
      return "trailing characters";
    case JsonErrorCode::UnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case JsonErrorCode::RecursionLimitExceeded:
      return "recursion limit exceeded";
  }
  // Reached only for a value outside the enumerators; without a default case, a compiler can warn
  // when a new code has no text.
  return "";
}

std::string jsonPositionSuffix(std::string_view text, size_t offset) {
  size_t line = 1;
  size_t lineStart = 0;
  for (size_t i = 0; i < offset; ++i) {
    const char* lf = static_cast<const char*>(std::memchr(text.data() + i, '\n', offset - i));
    if (lf == nullptr) break;
    i = static_cast<size_t>(lf - text.data());
    ++line;
    lineStart = i + 1;
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - lineStart);
}

std::string describeFoundBool(bool b) {
  return b ? "boolean `true`" : "boolean `false`";
}

std::string describeFoundInteger(uint64_t u) {
  return "integer `" + std::to_string(u) + "`";
}

// Negative integers come here. A plain int argument would be ambiguous between the two overloads.
std::string describeFoundInteger(int64_t i) {
  return "integer `" + std::to_string(i) + "`";
}

std::string describeFoundDouble(double d) {
  std::string out = "floating point `";
  appendJsonDouble(d, out);
  return out + "`";
}

std::string describeFoundString(std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "string \"";
  // Unsigned, so that bytes of 0x80 and more do not compare below 0x20 and UTF-8 text passes
  // through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += HEX[c >> 4];
          out += HEX[c & 15];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace pelo
