// Standard output: the OutputLock, the ProgressSink that operations write
// events through, and the writer of the one response line. Lines are written
// whole under the lock, so progress and response never interleave.
#pragma once

#include <mutex>

#include "base/json.h"
#include "protocol/context.h"

namespace pelo::native {

using OutputLock = std::mutex;

// Writes `value` as one compact JSON line and flushes; write errors are
// ignored (a runner that went away must not turn into a crash).
void writeLine(OutputLock& lock, const JsonValue& value);

class StdoutProgressSink final : public protocol::ProgressSink {
 public:
  explicit StdoutProgressSink(OutputLock& lock) : lock_(lock) {}
  void emit(const JsonValue& event) override { writeLine(lock_, event); }

 private:
  OutputLock& lock_;
};

}  // namespace pelo::native
