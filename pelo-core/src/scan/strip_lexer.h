// StripLexer: removes the comments from JavaScript and TypeScript source and
// keeps everything else byte for byte, with just enough lexing to tell a
// comment opener from the same characters inside a string, template or
// regular-expression literal. Used by the strip operation; pure code, every
// call has its own state, so any number of threads may lex at once.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelo::scan {

enum class LexState : uint8_t {
  Code,
  LineComment,
  BlockComment,
  SingleQuoted,
  DoubleQuoted,
  Template,
  Regex,
};

// After one of these (once trailing whitespace is skipped) a slash opens a
// regular-expression literal.
inline constexpr std::string_view REGEX_PRECEDERS = "=(:,!&|?{};[\n";
// Words after which a slash opens a regular-expression literal, tried in this order.
inline constexpr std::array<std::string_view, 11> REGEX_KEYWORDS = {
    "return", "throw", "case", "delete", "typeof", "void", "new", "in", "of", "yield", "await"};

// The language's white space and line terminators: U+0009 to U+000D, U+0020,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 and
// U+FEFF. U+0085 is not among them.
bool isJsWhitespace(char32_t c);

// Whether a slash that follows `kept` (the output so far, UTF-8) opens a
// regular-expression literal rather than being a division: at the start, after
// one of REGEX_PRECEDERS, or after one of REGEX_KEYWORDS not glued to an ASCII
// letter, digit or underscore before it. Trailing white space is skipped.
bool isRegexContext(std::string_view kept);

class StripLexer {
 public:
  // `text` without its comments. Never fails: an unterminated comment drops
  // everything to the end, an unterminated literal keeps everything to the end.
  // A line comment gives back its line feed; a block comment leaves nothing,
  // not even its line breaks. The result is never longer than `text`.
  //
  // The text is UTF-8 and is lexed as a sequence of Unicode scalar values.
  // Every character the lexer reacts to is ASCII, so it walks bytes; a byte
  // that belongs to no well-formed sequence counts as one ordinary character
  // and is kept or dropped like any other.
  std::string strip(std::string_view text);
  // The same into `out`, whose earlier contents are replaced.
  void strip(std::string_view text, std::string& out);
  // The same in place: `text` becomes its stripped form. Nothing is copied
  // before the first comment, so a file without comments costs one pass.
  void stripInPlace(std::string& text);

 private:
  // Each reads text[i...], returns the position after the bytes it consumed,
  // and writes what it keeps at text[kept...], advancing `kept`. The output
  // never overtakes the input (kept <= i), so bytes from i on are untouched.
  size_t code(char* text, size_t size, size_t i, size_t& kept);
  size_t literal(char* text, size_t size, size_t i, size_t& kept);

  LexState state_ = LexState::Code;
  bool inClass_ = false;
  uint64_t templateDepth_ = 0;
};

}  // namespace pelo::scan
