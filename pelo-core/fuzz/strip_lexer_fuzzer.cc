// Feeds arbitrary bytes to the comment-stripping lexer: it must never crash
// and never return more than it was given. Valid UTF-8 (the input with each
// stray byte replaced by U+FFFD) is also run through a second, deliberately
// plain lexer that walks decoded characters one at a time, and the two must
// agree: the real one walks bytes and copies whole runs, and this is where a
// mistake in that shortcut would show.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "scan/strip_lexer.h"

namespace {

using pelo::scan::isJsWhitespace;
using pelo::scan::REGEX_KEYWORDS;
using pelo::scan::REGEX_PRECEDERS;

// Each malformed byte becomes one U+FFFD and the scan moves on by a single byte, so a valid
// sequence right after it is still found. For E2 82 AC the lead byte gives 2, and two shifts by 6
// bits give 0x20AC.
std::u32string decodeReplacing(std::string_view bytes) {
  std::u32string out;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    if (*p < 0x80) {
      out.push_back(*p++);
      continue;
    }
    size_t n = pelo::utf8SequenceLength(p, end);
    if (n == 0) {
      out.push_back(0xFFFD);
      ++p;
      continue;
    }
    char32_t c = n == 2 ? (p[0] & 0x1F) : n == 3 ? (p[0] & 0x0F) : (p[0] & 0x07);
    for (size_t k = 1; k < n; ++k)
      c = (c << 6) | (p[k] & 0x3F);
    out.push_back(c);
    p += n;
  }
  return out;
}

// The inverse of decodeReplacing for well-formed input. After replacements the result can be
// longer than the fuzzer's bytes, since U+FFFD takes three.
std::string encode(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

bool isAsciiWordChar(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Decides whether a slash starts a regular expression, from the output kept so far. Comments are
// already gone from it, so one standing between the previous token and the slash has no influence.
bool plainRegexContext(const std::u32string& kept) {
  size_t end = kept.size();
  while (end > 0 && isJsWhitespace(kept[end - 1]))
    --end;
  if (end == 0) return true;
  // The range test must come before the cast: U+013D cut to one byte would pass for '='.
  if (kept[end - 1] < 0x80 &&
      REGEX_PRECEDERS.find(static_cast<char>(kept[end - 1])) != std::string_view::npos) {
    return true;
  }
  for (std::string_view word : REGEX_KEYWORDS) {
    if (word.size() > end) continue;
    bool match = true;
    for (size_t k = 0; k < word.size(); ++k) {
      if (kept[end - word.size() + k] != static_cast<char32_t>(word[k])) match = false;
    }
    if (!match) continue;
    // The first test also guards the index: with the word at the very start there is no character
    // before it, and the subtraction would wrap.
    if (word.size() == end || !isAsciiWordChar(kept[end - word.size() - 1])) return true;
  }
  return false;
}

// One character at a time, with the escape flag kept as a flag.
std::u32string plainStrip(const std::u32string& in) {
  enum { Code, Line, Block, Single, Double, Template, Regex } state = Code;
  bool escaped = false, inClass = false;
  uint64_t depth = 0;
  std::u32string out;
  size_t i = 0;
  while (i < in.size()) {
    char32_t c = in[i];
    // The end marker is no Unicode character, so a slash or star at the end of input pairs with
    // nothing.
    char32_t next = i + 1 < in.size() ? in[i + 1] : 0xFFFFFFFF;
    if (state == Line) {
      // The newline that ends a line comment is kept, so the lines around it do not join; newlines
      // inside a block comment are dropped with it.
      if (c == '\n') {
        out.push_back(c);
        state = Code;
      }
      ++i;
      continue;
    }
    if (state == Block) {
      if (c == '*' && next == '/') {
        state = Code;
        i += 2;
      } else {
        ++i;
      }
      continue;
    }
    // Everything outside comments is kept, so the character is pushed first and taken back where a
    // comment turns out to start.
    out.push_back(c);
    if (state == Code) {
      if (c == '"') state = Double;
      if (c == '\'') state = Single;
      if (c == '`') state = Template;
      if (c == '/' && next == '*') {
        out.pop_back();
        state = Block;
        i += 2;
        continue;
      }
      if (c == '/' && next == '/') {
        out.pop_back();
        state = Line;
        i += 2;
        continue;
      }
      if (c == '/') {
        // The slash comes off while the context is judged, because plainRegexContext must see only
        // what stands before it.
        out.pop_back();
        if (plainRegexContext(out)) {
          state = Regex;
          inClass = false;
        }
        out.push_back(c);
      }
    } else if (escaped) {
      // The character after a backslash is used up here, so it can neither close the literal nor
      // start another escape: in '\\' the second backslash clears the flag and the last quote
      // closes.
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (state == Single) {
      if (c == '\'') state = Code;
    } else if (state == Double) {
      if (c == '"') state = Code;
    } else if (state == Template) {
      // depth counts open "${" parts, and a backtick ends the template only at zero. In `${a}` it
      // goes to 1 and back to 0 before the closing backtick.
      if (c == '}' && depth > 0) --depth;
      if (c == '{' && i > 0 && in[i - 1] == '$') ++depth;
      if (c == '`' && depth == 0) state = Code;
    } else if (state == Regex) {
      if (c == '[') inClass = true;
      if (c == ']') inClass = false;
      // A slash inside a character class does not end the expression: /[/]/ closes at its last
      // slash.
      if (c == '/' && !inClass) state = Code;
    }
    ++i;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  pelo::scan::StripLexer lexer;
  std::string stripped = lexer.strip(bytes);
  if (stripped.size() > bytes.size()) std::abort();

  std::u32string decoded = decodeReplacing(bytes);
  std::string valid = encode(decoded);
  // The same lexer object runs a second time, so state left over from the raw bytes would also
  // show up as a difference.
  if (lexer.strip(valid) != encode(plainStrip(decoded))) std::abort();
  return 0;
}
