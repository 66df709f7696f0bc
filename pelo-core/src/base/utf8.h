// UTF-8 checks shared by the reader of standard input and the operations.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace pelo {

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// Length of the valid UTF-8 sequence starting at p[0] (a lead byte of 0x80 or
// more), or 0 when it is not one.
size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end);

}  // namespace pelo
