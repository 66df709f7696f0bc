#include "base/unicode_lower.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/unicode_tables.h"
#include "base/utf8.h"

namespace pelo {

namespace {

using unicode_tables::CaseEntry;
using unicode_tables::caseEntry;

constexpr char32_t CAPITAL_SIGMA = 0x03A3;
constexpr char32_t SMALL_FINAL_SIGMA = 0x03C2;

// Lower-cases the ASCII letters of p[0, n) in place; true when every byte was
// ASCII. One pass that the compiler vectorises.
bool lowerAsciiInPlace(char* p, size_t n) {
  unsigned char seen = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    seen |= c;
    p[i] = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 32 : 0));
  }
  return seen < 0x80;
}

// The first non-ASCII byte at or after p, or end; a word at a time.
unsigned char* skipAscii(unsigned char* p, const unsigned char* end) {
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if (w & 0x8080808080808080ULL) break;
    p += 8;
  }
  while (p < end && *p < 0x80)
    ++p;
  return p;
}

// The length of the well-formed UTF-8 sequence at p, a byte of 0x80 or more,
// or 0 when there is none. Two-byte sequences (Latin, Greek, Cyrillic and
// more) are checked inline, the rest by utf8SequenceLength.
size_t sequenceLength(const unsigned char* p, const unsigned char* end) {
  if (p[0] >= 0xC2 && p[0] <= 0xDF && end - p >= 2 && (p[1] & 0xC0) == 0x80) return 2;
  return utf8SequenceLength(p, end);
}

// The code point of the well-formed sequence p[0, n), n from sequenceLength.
char32_t decodeUtf8(const unsigned char* p, size_t n) {
  switch (n) {
    case 2:
      return (char32_t{p[0] & 0x1Fu} << 6) | (p[1] & 0x3Fu);
    case 3:
      return (char32_t{p[0] & 0x0Fu} << 12) | (char32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
    default:
      return (char32_t{p[0] & 0x07u} << 18) | (char32_t{p[1] & 0x3Fu} << 12) |
             (char32_t{p[2] & 0x3Fu} << 6) | (p[3] & 0x3Fu);
  }
}

size_t encodeUtf8(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

bool isCased(const CaseEntry& e) {
  return (e.flags & unicode_tables::CASED) != 0;
}
bool isCaseIgnorable(const CaseEntry& e) {
  return (e.flags & unicode_tables::CASE_IGNORABLE) != 0;
}

// Final_Sigma looks past case-ignorable characters on both sides to the
// nearest other character, and asks whether it is cased. A character that is
// both cased and case-ignorable (U+0345, the modifier letters U+02B0..) is
// skipped like any case-ignorable one: the reading of the rule that ICU
// implements, so that no answer changed when the tables replaced it.

// The answer for the character before [run, runEnd), an ASCII run, given
// `before`, the answer for the character before `run`.
bool casedBeforeEnd(const unsigned char* run, const unsigned char* runEnd, bool before) {
  for (const unsigned char* q = runEnd; q != run;) {
    const CaseEntry& e = caseEntry(*--q);
    if (!isCaseIgnorable(e)) return isCased(e);
  }
  return before;
}

// The answer for the character at or after p. Each call stops at the first
// character that is not case-ignorable, which is at or before the next
// capital sigma, so these scans are linear in the text together.
bool casedFrom(const unsigned char* p, const unsigned char* end) {
  while (p < end) {
    size_t n = *p < 0x80 ? 1 : sequenceLength(p, end);
    if (n == 0) return false;
    const CaseEntry& e = caseEntry(n == 1 ? *p : decodeUtf8(p, n));
    if (!isCaseIgnorable(e)) return isCased(e);
    p += n;
  }
  return false;
}

}  // namespace

std::string toLowerFull(std::string text) {
  // ASCII letters first, everywhere: lower-casing them changes neither which
  // characters are cased nor which are case-ignorable, so the Final_Sigma
  // contexts below stay those of the original text.
  if (lowerAsciiInPlace(text.data(), text.size())) return text;

  // Characters whose lower-case form has the same UTF-8 length are replaced
  // in place, which covers most text. From the first one whose form is
  // shorter or longer, the text is built anew in `out`: everything before
  // `copied` is there already.
  unsigned char* const begin = reinterpret_cast<unsigned char*>(text.data());
  const unsigned char* const end = begin + text.size();
  std::string out;
  bool copying = false;
  const unsigned char* copied = begin;
  bool afterCased = false;  // whether the last character that is not case-ignorable was cased
  unsigned char* p = begin;
  while (p < end) {
    unsigned char* run = p;
    p = skipAscii(p, end);
    if (p != run) afterCased = casedBeforeEnd(run, p, afterCased);
    if (p == end) break;
    size_t n = sequenceLength(p, end);
    if (n == 0) {
      afterCased = false;
      ++p;
      continue;
    }
    char32_t cp = decodeUtf8(p, n);
    const CaseEntry& e = caseEntry(cp);
    if (e.value != 0 || (e.flags & unicode_tables::SPECIAL_LOWER)) {
      char lower[unicode_tables::MAX_SPECIAL_LOWER_BYTES];
      size_t lowerBytes;
      if (e.flags & unicode_tables::SPECIAL_LOWER) {
        const unicode_tables::SpecialLower& special = unicode_tables::SPECIAL_LOWERS[e.value];
        lowerBytes = special.lengthBytes;
        std::memcpy(lower, special.utf8, lowerBytes);
      } else {
        char32_t mapped = static_cast<char32_t>(static_cast<int32_t>(cp) + e.value);
        if (cp == CAPITAL_SIGMA && afterCased && !casedFrom(p + n, end)) {
          mapped = SMALL_FINAL_SIGMA;
        }
        lowerBytes = encodeUtf8(mapped, lower);
      }
      if (!copying && lowerBytes == n) {
        std::memcpy(p, lower, n);
      } else {
        if (!copying) {
          copying = true;
          out.reserve(text.size() + text.size() / 8);
        }
        out.append(reinterpret_cast<const char*>(copied), static_cast<size_t>(p - copied));
        out.append(lower, lowerBytes);
        copied = p + n;
      }
    }
    if (!isCaseIgnorable(e)) afterCased = isCased(e);
    p += n;
  }
  if (!copying) return text;
  out.append(reinterpret_cast<const char*>(copied), static_cast<size_t>(end - copied));
  return out;
}

}  // namespace pelo
