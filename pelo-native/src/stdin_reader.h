// The buffered standard-input reader shared by the request cycle and the
// cancellation watcher. Whoever reads holds lock(): the main thread while it
// reads the request, the watcher afterwards. Bytes the request cycle pulled
// in beyond the request line stay buffered and are the watcher's next bytes.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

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
  Result<void, platform::OsError> readFirstLine(size_t cap, std::string& line);
  // Appends the rest of the input to `request`, keeping the total pulled
  // from the stream at or below `cap`. Caller holds lock().
  Result<void, platform::OsError> readRest(size_t cap, std::string& request);
  // The next line for the watcher, without its LF; false at end of input or
  // on a read error. Caller holds lock().
  bool readLine(std::string& line);

 private:
  // Pulls up to `max` more bytes into buffer_; 0 at end of input.
  Result<size_t, platform::OsError> fill(size_t max);

  std::mutex mutex_;
  std::string buffer_;  // guarded by mutex_
  size_t pos_ = 0;      // guarded by mutex_: first unconsumed byte of buffer_
  size_t pulled_ = 0;   // guarded by mutex_: bytes read from the stream so far
};

}  // namespace pelo::native
