#include "scan/strip_lexer.h"

#include <cstring>

namespace pelo::scan {

namespace {

// The bytes a state must look at; everything between two of them is copied
// as one run, which is what keeps the lexer near memory speed.
using StopTable = std::array<bool, 256>;

constexpr StopTable makeStops(std::string_view bytes) {
  StopTable table{};
  for (char c : bytes)
    table[static_cast<unsigned char>(c)] = true;
  return table;
}

constexpr StopTable CODE_STOPS = makeStops("\"'`/");
constexpr StopTable SINGLE_QUOTED_STOPS = makeStops("\\'");
constexpr StopTable DOUBLE_QUOTED_STOPS = makeStops("\\\"");
constexpr StopTable TEMPLATE_STOPS = makeStops("\\`{}");
constexpr StopTable REGEX_STOPS = makeStops("\\[]/");

bool isStop(const StopTable& stops, char c) {
  return stops[static_cast<unsigned char>(c)];
}

// Length of the white-space character that ends bytes[0..end), 0 when the
// last character is something else (or no well-formed sequence). A suffix
// that is a complete well-formed sequence is always read as that character,
// whatever comes before it: a decoder starts a sequence at every byte that
// is not a continuation byte.
size_t trailingWhitespaceLength(std::string_view bytes, size_t end) {
  auto at = [&](size_t back) { return static_cast<unsigned char>(bytes[end - back]); };
  unsigned char last = at(1);
  if (last < 0x80) return isJsWhitespace(last) ? 1 : 0;
  if (end >= 2 && at(2) == 0xC2 && last == 0xA0) return 2;  // U+00A0, the only 2-byte one
  if (end < 3) return 0;
  unsigned char lead = at(3), middle = at(2);
  if ((lead & 0xF0) != 0xE0 || (middle & 0xC0) != 0x80 || (last & 0xC0) != 0x80) return 0;
  char32_t c = (static_cast<char32_t>(lead & 0x0F) << 12) |
               (static_cast<char32_t>(middle & 0x3F) << 6) | (last & 0x3F);
  // Below U+0800 the sequence is overlong, and so not the character it spells.
  return c >= 0x800 && isJsWhitespace(c) ? 3 : 0;
}

bool isAsciiWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Position just after the "*/" that closes a block comment, searching from
// `from`; npos when the comment runs to the end.
size_t blockCommentEnd(std::string_view in, size_t from) {
  const char* data = in.data();
  size_t i = from;
  while (i < in.size()) {
    const void* star = std::memchr(data + i, '*', in.size() - i);
    if (star == nullptr) break;
    i = static_cast<size_t>(static_cast<const char*>(star) - data);
    if (i + 1 < in.size() && data[i + 1] == '/') return i + 2;
    ++i;
  }
  return std::string_view::npos;
}

// Moves the run text[start, end) down to text[kept...]; until the first
// comment the two coincide and nothing moves.
void keepRun(char* text, size_t start, size_t end, size_t& kept) {
  if (kept != start) std::memmove(text + kept, text + start, end - start);
  kept += end - start;
}

}  // namespace

bool isJsWhitespace(char32_t c) {
  if (c <= 0x20) return (c >= 0x09 && c <= 0x0D) || c == 0x20;
  switch (c) {
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool isRegexContext(std::string_view kept) {
  size_t end = kept.size();
  while (end > 0) {
    size_t ws = trailingWhitespaceLength(kept, end);
    if (ws == 0) break;
    end -= ws;
  }
  if (end == 0) return true;
  std::string_view trimmed = kept.substr(0, end);
  if (REGEX_PRECEDERS.find(trimmed.back()) != std::string_view::npos) return true;
  for (std::string_view word : REGEX_KEYWORDS) {
    if (!trimmed.ends_with(word)) continue;
    if (trimmed.size() == word.size()) return true;
    // "x.return /" and "$return /" count; "areturn /" and "_return /" do not.
    if (!isAsciiWordByte(static_cast<unsigned char>(trimmed[end - word.size() - 1]))) return true;
  }
  return false;
}

std::string StripLexer::strip(std::string_view text) {
  std::string out(text);
  stripInPlace(out);
  return out;
}

void StripLexer::strip(std::string_view text, std::string& out) {
  out.assign(text);
  stripInPlace(out);
}

void StripLexer::stripInPlace(std::string& text) {
  state_ = LexState::Code;
  inClass_ = false;
  templateDepth_ = 0;
  char* data = text.data();
  const size_t size = text.size();
  size_t kept = 0;
  size_t i = 0;
  while (i < size) {
    switch (state_) {
      case LexState::Code:
        i = code(data, size, i, kept);
        break;
      case LexState::LineComment: {
        const void* lf = std::memchr(data + i, '\n', size - i);
        if (lf == nullptr) {
          i = size;
          break;
        }
        data[kept++] = '\n';
        state_ = LexState::Code;
        i = static_cast<size_t>(static_cast<const char*>(lf) - data) + 1;
        break;
      }
      case LexState::BlockComment:
        i = blockCommentEnd(std::string_view(data, size), i);
        if (i == std::string_view::npos) {
          i = size;
          break;
        }
        state_ = LexState::Code;
        break;
      default:
        i = literal(data, size, i, kept);
        break;
    }
  }
  text.resize(kept);
}

size_t StripLexer::code(char* text, size_t size, size_t i, size_t& kept) {
  while (i < size) {
    size_t start = i;
    while (i < size && !isStop(CODE_STOPS, text[i]))
      ++i;
    keepRun(text, start, i, kept);
    if (i == size) break;
    char c = text[i];
    char next = i + 1 < size ? text[i + 1] : '\0';
    if (c == '/' && (next == '*' || next == '/')) {
      // Both openers are dropped, and the search for the end starts after
      // them: "/*/" does not close itself.
      state_ = next == '*' ? LexState::BlockComment : LexState::LineComment;
      return i + 2;
    }
    if (c == '/') {
      // Judged on what was kept before this slash, so removed comments do
      // not count and literals already passed do.
      if (isRegexContext(std::string_view(text, kept))) {
        state_ = LexState::Regex;
        inClass_ = false;
      }
    } else if (c == '"') {
      state_ = LexState::DoubleQuoted;
    } else if (c == '\'') {
      state_ = LexState::SingleQuoted;
    } else {
      state_ = LexState::Template;
    }
    text[kept++] = c;
    ++i;
    if (state_ != LexState::Code) break;
  }
  return i;
}

size_t StripLexer::literal(char* text, size_t size, size_t i, size_t& kept) {
  const StopTable& stops = state_ == LexState::SingleQuoted   ? SINGLE_QUOTED_STOPS
                           : state_ == LexState::DoubleQuoted ? DOUBLE_QUOTED_STOPS
                           : state_ == LexState::Template     ? TEMPLATE_STOPS
                                                              : REGEX_STOPS;
  while (i < size) {
    size_t start = i;
    while (i < size && !isStop(stops, text[i]))
      ++i;
    keepRun(text, start, i, kept);
    if (i == size) break;
    char c = text[i];
    text[kept++] = c;
    if (c == '\\') {
      // The escaped character is kept and has no other effect. Only its first
      // byte is taken here: the rest of a multi-byte character is never a
      // byte any state reacts to.
      if (i + 1 < size) text[kept++] = text[i + 1];
      i += 2;
      continue;
    }
    ++i;
    switch (state_) {
      case LexState::SingleQuoted:
      case LexState::DoubleQuoted:
        state_ = LexState::Code;
        return i;
      case LexState::Template:
        if (c == '{') {
          // The character before counts even when it was escaped: "\${" opens.
          // Inside a template every character is kept, so the one before this
          // brace is the one kept just before it.
          if (kept >= 2 && text[kept - 2] == '$') ++templateDepth_;
        } else if (c == '}') {
          if (templateDepth_ > 0) --templateDepth_;
        } else if (templateDepth_ == 0) {
          state_ = LexState::Code;
          return i;
        }
        break;
      default:
        if (c == '[') {
          inClass_ = true;
        } else if (c == ']') {
          inClass_ = false;
        } else if (!inClass_) {
          state_ = LexState::Code;
          return i;
        }
        break;
    }
  }
  return i < size ? i : size;
}

}  // namespace pelo::scan
