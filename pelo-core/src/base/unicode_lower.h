// Unicode full lower-casing (the special mappings that change length, and the
// Final_Sigma rule for capital sigma) of UTF-8 text, as grep needs it. Pure
// ASCII stretches never reach ICU, so a request that lower-cases only ASCII
// never initialises it. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace pelo {

// The full lower-case mapping of `text` (well-formed UTF-8) in the root
// locale. Line feeds and all other characters without a lower-case mapping
// stay as they are, so line numbers are preserved.
std::string toLowerFull(std::string text);

namespace unicode_lower_detail {
// The whole text through ICU, without the ASCII shortcuts; for tests that
// check the shortcuts against it.
std::string lowerWithIcu(std::string_view text);
}  // namespace unicode_lower_detail

}  // namespace pelo
