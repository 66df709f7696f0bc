// Whole files read into memory: the impact operation's input files and the
// state store's own files. Only regular files are read: a FIFO would wait
// for a writer and a device may never end, so neither is ever read from.
// Any thread; each call works on its own handle.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "base/result.h"
#include "platform/env.h"

namespace pelo::workspace {

inline constexpr uint64_t NO_SIZE_LIMIT = std::numeric_limits<uint64_t>::max();

// The texts of the two refusals, for messages built from them.
inline constexpr const char* NOT_REGULAR_TEXT = "not a regular file";
inline constexpr const char* TOO_LARGE_TEXT = "larger than its size limit";

// The open file's bytes from its current offset to the end. Fails, before
// reading anything, when it is not a regular file (text NOT_REGULAR_TEXT),
// and when it holds more than `maxBytes` (TOO_LARGE_TEXT), also when it grows
// past them while being read: no more than maxBytes + 1 bytes are read.
// Otherwise fails only when a read does.
Result<std::string, platform::OsError> readRegularFile(platform::File& file,
                                                       uint64_t maxBytes = NO_SIZE_LIMIT);

// Opens `path` (links followed) and reads it as above, without a size limit.
// Fails with the open's error, or as above.
Result<std::string, platform::OsError> readRegularFile(platform::Env& env, const std::string& path);

}  // namespace pelo::workspace
