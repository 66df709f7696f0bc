// Unicode full lower-casing (the special mappings that change length, and the
// Final_Sigma rule for capital sigma) of UTF-8 text, as grep needs it, from
// tables generated from the Unicode Character Database (base/unicode_tables.h).
// ASCII-only text is lower-cased in place in one pass. Pure functions; any
// thread.
#pragma once

#include <string>

namespace pelo {

// The full lower-case mapping of `text` (well-formed UTF-8) in the root
// locale: no language-specific rules. Line feeds and all other characters
// without a lower-case mapping stay as they are, so line numbers are
// preserved. A byte that does not start a well-formed sequence stays too, and
// counts as neither cased nor case-ignorable.
std::string toLowerFull(std::string text);

}  // namespace pelo
