// digestFile: the SHA-256 of a file's bytes (a FileDigest), streamed in
// 65536-byte reads. No admission of its own: callers check paths first.
// Called from many workers at once; nothing is shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/env.h"

namespace pelo::workspace {

inline constexpr size_t DIGEST_READ_BYTES = 65536;

// Nothing when the file cannot be opened or a read fails.
std::optional<std::string> digestFile(platform::Env& env, const std::string& path);
// The same for a file already open (read from its current offset to the end).
std::optional<std::string> digestOpenFile(platform::File& file);
// The same, given the size the file's status reported: a short read that
// ends at that size is taken as the end of the file without another read.
std::optional<std::string> digestOpenFile(platform::File& file, uint64_t sizeHint);

}  // namespace pelo::workspace
