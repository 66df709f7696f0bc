// The buffered standard-input reader shared by the request cycle and the
// cancellation watcher. Whoever reads holds lock(): the main thread while it
// reads the request, the watcher afterwards. Bytes the request cycle pulled
// in beyond the request line stay buffered and are the watcher's next bytes.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "base/byte_buffer.h"
#include "base/result.h"
#include "platform/env.h"

namespace pelo::native {

class StdinReader {
 public:
  std::mutex& lock() { return mutex_; }

  // Reads the first line of the request: bytes up to and including the first
  // LF, or up to end of input, never pulling more than `cap` bytes from the
  // stream in total. On return, `line` holds them; later bytes stay buffered.
  // Caller holds lock().
  Result<void, platform::OsError> readFirstLine(size_t cap, ByteBuffer& line);
  // Appends the rest of the input to `request`, keeping the total pulled
  // from the stream at or below `cap`. Caller holds lock().
  Result<void, platform::OsError> readRest(size_t cap, ByteBuffer& request);
  // The next line for the watcher, without its LF; false at end of input or
  // on a read error. Caller holds lock().
  bool readLine(std::string& line);

 private:
  // Pulls up to `max` more bytes from the stream onto `into`; 0 at end of input.
  Result<size_t, platform::OsError> pull(ByteBuffer& into, size_t max);

  std::mutex mutex_;
  ByteBuffer buffer_;  // guarded by mutex_: pulled but not yet consumed
  size_t pulled_ = 0;  // guarded by mutex_: bytes read from the stream so far
};

}  // namespace pelo::native
