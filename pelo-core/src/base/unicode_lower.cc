#include "base/unicode_lower.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace pelo {

namespace {

bool isAscii(std::string_view text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ULL) return false;
  }
  for (; i < n; ++i) {
    if (p[i] & 0x80) return false;
  }
  return true;
}

void lowerAsciiInPlace(char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    p[i] = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 32 : 0));
  }
}

// ASCII characters that neither are cased letters nor are case-ignorable
// (the case-ignorable ones are ' . : ^ and `). The Final_Sigma context cannot
// reach across such a character, so the text can be lower-cased piece by
// piece between them, and only pieces with non-ASCII characters need ICU.
// The table is checked against ICU by the tests.
constexpr bool isContextBreak(unsigned char c) {
  if (c >= 0x80) return false;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return false;
  return c != '\'' && c != '.' && c != ':' && c != '^' && c != '`';
}

}  // namespace

namespace {

// Appends the lower-case mapping of `text` to `out`.
void appendLowerWithIcu(std::string_view text, std::string& out) {
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  // "" is the root locale (nullptr would mean the process's default locale).
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                            sink, nullptr, status);
  // Case mapping of well-formed text cannot fail; a failure here is a broken
  // invariant, not a per-file problem.
  if (U_FAILURE(status)) std::abort();
}

}  // namespace

namespace unicode_lower_detail {

std::string lowerWithIcu(std::string_view text) {
  std::string out;
  appendLowerWithIcu(text, out);
  return out;
}

}  // namespace unicode_lower_detail

std::string toLowerFull(std::string text) {
  // ASCII letters first, everywhere: lower-casing them changes neither which
  // characters are cased nor which are case-ignorable, so ICU later sees the
  // same Final_Sigma contexts.
  lowerAsciiInPlace(text.data(), text.size());
  if (isAscii(text)) return text;
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  const char* begin = text.data();
  const char* end = begin + text.size();
  const char* copied = begin;  // text before this is already in `out`
  const char* p = begin;
  for (;;) {
    // The next non-ASCII byte, a word at a time.
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if (w & 0x8080808080808080ULL) break;
      p += 8;
    }
    while (p < end && static_cast<unsigned char>(*p) < 0x80) ++p;
    if (p == end) break;
    // Its piece: back to just after the previous context break (never into
    // text already passed on) and forward to the next one.
    const char* pieceStart = p;
    while (pieceStart > copied && !isContextBreak(static_cast<unsigned char>(pieceStart[-1]))) {
      --pieceStart;
    }
    const char* pieceEnd = p;
    while (pieceEnd < end && !isContextBreak(static_cast<unsigned char>(*pieceEnd))) ++pieceEnd;
    out.append(copied, static_cast<size_t>(pieceStart - copied));
    appendLowerWithIcu(std::string_view(pieceStart, static_cast<size_t>(pieceEnd - pieceStart)),
                      out);
    copied = pieceEnd;
    p = pieceEnd;
  }
  out.append(copied, static_cast<size_t>(end - copied));
  return out;
}

}  // namespace pelo
