// The wording of everything the JSON reader and the record decoder report: the
// syntax messages, the " at line L column C" suffix, and how a type error names
// the value it found. The runner sees these texts, so they are kept here, in
// one place, and nowhere else. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelo {

// The reader's syntax errors.
enum class JsonErrorCode : uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};
const char* jsonErrorText(JsonErrorCode code);

// The suffix that ends every reader and decoder message: " at line L column C",
// L counting from 1 and C the bytes between the last line feed before
// `offset` (or the start of `text`) and `offset`.
std::string jsonPositionSuffix(std::string_view text, size_t offset);

// How a type error names the value it found instead of the one it wanted:
// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"a\\\"b\"", "sequence", "map".
inline constexpr std::string_view JSON_FOUND_NULL = "null";
inline constexpr std::string_view JSON_FOUND_SEQUENCE = "sequence";
inline constexpr std::string_view JSON_FOUND_MAP = "map";
std::string describeFoundBool(bool b);
std::string describeFoundInteger(uint64_t u);
std::string describeFoundInteger(int64_t i);
std::string describeFoundDouble(double d);
// "string " and the text in double quotes, with quotes, backslashes and
// control bytes escaped and everything else as it is.
std::string describeFoundString(std::string_view s);

}  // namespace pelo
