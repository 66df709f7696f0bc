// Standard output: the OutputLock, the ProgressSink that operations write
// events through, and the writer of the one response line. Lines are written
// whole under the lock, so progress and response never interleave.
#pragma once

#include <mutex>

#include "base/json.h"
#include "protocol/context.h"
#include "protocol/streamed_result.h"

namespace pelo::native {

using OutputLock = std::mutex;

// Writes `value` as one compact JSON line and flushes; write errors are
// ignored (a runner that went away must not turn into a crash).
void writeLine(OutputLock& lock, const JsonValue& value);

// Writes the response line: a complete result as writeLine does, a streamed
// one as its stream runs, each element as soon as it and those before it are
// ready. The text equals writeLine's for materialize(response). Marks the
// response started for the last-resort handler. Write errors are ignored; a
// failed write stops the stream.
void writeResponse(OutputLock& lock, protocol::StreamedResult& response);

class StdoutProgressSink final : public protocol::ProgressSink {
 public:
  explicit StdoutProgressSink(OutputLock& lock) : lock_(lock) {}
  void emit(const JsonValue& event) override { writeLine(lock_, event); }

 private:
  OutputLock& lock_;
};

}  // namespace pelo::native
