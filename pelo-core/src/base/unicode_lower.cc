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
  if (isAscii(text)) {
    lowerAsciiInPlace(text.data(), text.size());
    return text;
  }
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    // One piece: up to and including the next context break.
    const char* q = p;
    bool ascii = true;
    while (q < end && !isContextBreak(static_cast<unsigned char>(*q))) {
      if (static_cast<unsigned char>(*q) >= 0x80) ascii = false;
      ++q;
    }
    if (ascii) {
      size_t at = out.size();
      out.append(p, static_cast<size_t>(q - p));
      lowerAsciiInPlace(out.data() + at, static_cast<size_t>(q - p));
    } else {
      appendLowerWithIcu(std::string_view(p, static_cast<size_t>(q - p)), out);
    }
    if (q < end) out.push_back(*q);  // a break lower-cases to itself
    p = q < end ? q + 1 : q;
  }
  return out;
}

}  // namespace pelo
