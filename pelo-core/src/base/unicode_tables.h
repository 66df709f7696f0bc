// The case data of every code point that grep's lower-casing needs: the full
// lower-case mapping and the Cased and Case_Ignorable properties of the
// Final_Sigma rule. The arrays are generated (unicode_tables.cc, by
// scripts/gen_unicode_lower.py); this header is their layout. Constant data;
// any thread.
#pragma once

#include <cstdint>

namespace pelo::unicode_tables {

// Flags of a CaseEntry.
inline constexpr uint8_t CASED = 1;
inline constexpr uint8_t CASE_IGNORABLE = 2;
// The mapping is SPECIAL_LOWERS[value]: more than one character.
inline constexpr uint8_t SPECIAL_LOWER = 4;

struct CaseEntry {
  // Without SPECIAL_LOWER, the lower-case mapping is the one code point
  // `value` above this one (0: the character maps to itself).
  int32_t value;
  uint8_t flags;
};

inline constexpr unsigned MAX_SPECIAL_LOWER_BYTES = 8;
struct SpecialLower {
  uint8_t lengthBytes;
  char utf8[MAX_SPECIAL_LOWER_BYTES];
};

inline constexpr char32_t MAX_CODE_POINT = 0x10FFFF;
// Code points come in blocks of 2^BLOCK_SHIFT; identical blocks are stored once.
inline constexpr unsigned BLOCK_SHIFT = 7;
inline constexpr unsigned BLOCK_COUNT = (MAX_CODE_POINT + 1) >> BLOCK_SHIFT;

extern const char UNICODE_VERSION[];  // the database the tables come from, "15.0.0"
extern const CaseEntry CASE_ENTRIES[];
extern const SpecialLower SPECIAL_LOWERS[];
extern const uint8_t CASE_BLOCK_OF[BLOCK_COUNT];  // block number -> stored block
extern const uint8_t CASE_BLOCKS[];               // stored blocks -> CASE_ENTRIES index

// The entry of `cp`, which must be at most MAX_CODE_POINT.
inline const CaseEntry& caseEntry(char32_t cp) {
  unsigned block = CASE_BLOCK_OF[cp >> BLOCK_SHIFT];
  return CASE_ENTRIES[CASE_BLOCKS[(block << BLOCK_SHIFT) | (cp & ((1u << BLOCK_SHIFT) - 1))]];
}

}  // namespace pelo::unicode_tables
