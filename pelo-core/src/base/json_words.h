// Word-at-a-time tests on string content shared by the JSON reader and
// writer: most of a long string needs neither escaping nor decoding, and
// looking at 8 bytes per step finds where something does. Pure; any thread.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace pelo::json_words {

inline constexpr uint64_t ONES = 0x0101010101010101ULL;
inline constexpr uint64_t HIGHS = 0x8080808080808080ULL;

inline uint64_t load(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Nonzero when one of the bytes of `w` is a quote, a backslash or a control
// byte (below 0x20). Bytes of 0x80 and more do not count.
inline uint64_t needsEscape(uint64_t w) {
  auto hasZero = [](uint64_t x) { return (x - ONES) & ~x & HIGHS; };
  return hasZero(w ^ (ONES * '"')) | hasZero(w ^ (ONES * '\\')) | ((w - ONES * 0x20) & ~w & HIGHS);
}

// True when none of the 8 bytes at `p` needs an escape in written JSON.
inline bool plainForWriter(const char* p) {
  return needsEscape(load(p)) == 0;
}

// How many of the 8 bytes at `p`, from the first, need nothing but copying
// when read (no escape, no control byte, only ASCII: anything else must be
// checked as UTF-8); 8 when all of them. The lowest flagged bit marks the
// first byte that needs more (a borrow can only flag bytes after a true hit),
// and on a little-endian machine the lowest bits hold the first byte.
inline unsigned plainPrefixForReader(const char* p) {
  uint64_t w = load(p);
  uint64_t flagged = needsEscape(w) | (w & HIGHS);
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<unsigned>(std::countr_zero(flagged)) / 8;  // 64 / 8 when none
  } else {
    unsigned n = 0;
    while (n < 8 && (flagged & (uint64_t{0x80} << (56 - 8 * n))) == 0) ++n;
    return n;
  }
}

}  // namespace pelo::json_words
