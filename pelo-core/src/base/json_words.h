// Word-at-a-time tests on string content shared by the JSON reader and
// writer: most of a long string needs neither escaping nor decoding, and
// looking at 8 bytes per step finds where something does. Pure; any thread.
#pragma once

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

// True when none of the 8 bytes at `p` needs more than copying when read: no
// escape, no control byte, and only ASCII (anything else must be checked as
// UTF-8).
inline bool plainForReader(const char* p) {
  uint64_t w = load(p);
  return (needsEscape(w) | (w & HIGHS)) == 0;
}

}  // namespace pelo::json_words
