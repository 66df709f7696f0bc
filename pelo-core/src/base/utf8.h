// UTF-8 checks and the lossy decoding of file text, shared by the reader of
// standard input, the JSON reader and the operations. Pure functions; any
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelo {

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// Length of the valid UTF-8 sequence starting at p[0] (a lead byte of 0x80 or
// more), or 0 when it is not one.
size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end);

// `bytes` decoded as UTF-8, each maximal ill-formed subsequence replaced by
// U+FFFD (so the result may be longer than the input). Valid input comes back
// unchanged without a copy of its own.
std::string decodeUtf8Lossy(std::string bytes);

}  // namespace pelo
