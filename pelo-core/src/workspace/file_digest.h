// The SHA-256 of a file's bytes (a FileDigest), streamed in 65536-byte reads
// from a file that the caller has already admitted and opened. Called from
// many workers at once; nothing is shared.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/env.h"

namespace pelo::workspace {

inline constexpr size_t DIGEST_READ_BYTES = 65536;

enum class DigestError : uint8_t {
  ReadFailed,  // a read failed
  TooLarge,    // the file holds more than the cap (it grew after admission)
  Stopped,     // the stop test said so between two reads
};

struct DigestLimits {
  // The size the file's status reported: a short read that ends at that size
  // is taken as the end of the file without another read. 0 when unknown.
  uint64_t sizeHint = 0;
  // At most this many bytes are hashed; one more byte is the end of it.
  uint64_t capBytes = UINT64_MAX;
  // Asked between two reads; a huge file must not outlive a deadline or a
  // cancel by more than one read.
  std::function<bool()> stop;
};

// Reads from the current offset to the end of the file.
Result<std::string, DigestError> digestOpenFile(platform::File& file, const DigestLimits& limits);

// The same without limits: nothing when a read fails.
std::optional<std::string> digestOpenFile(platform::File& file, uint64_t sizeHint = 0);

}  // namespace pelo::workspace
