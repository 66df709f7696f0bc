#include "last_resort.h"

#include <atomic>
#include <exception>
#include <new>

#include "platform/env.h"
#include "platform/stdio.h"
#include "protocol/response.h"

namespace pelo::native {

namespace {

OutputLock* outputLock = nullptr;
// The prepared lines, published whole; replaced once, when the request's
// protocol is known. The earlier ones are never freed: a handler may be
// reading them.
std::atomic<const std::string*> outOfMemoryLine{nullptr};
std::atomic<const std::string*> terminatedLine{nullptr};
std::atomic<bool> responseStarted{false};
std::atomic<bool> streamingOutput{false};
std::atomic<bool> leaving{false};
thread_local bool holdingOutput = false;

// Writes the prepared line (unless the response has begun) and leaves. Uses
// no allocation: it runs when there is none to be had.
[[noreturn]] void leaveWith(const std::atomic<const std::string*>& line) {
  if (leaving.exchange(true)) {
    // Another thread is already answering; it ends the process.
    for (;;) platform::Env::system().sleepForMs(1000);
  }
  // A line in progress on another thread is finished first; this thread's
  // own line in progress is cut short and ended, so that the answer still
  // starts a line of its own.
  //
  // A streamed response line is not waited for: its writer may be waiting
  // for an entry of this very thread, and neither would ever go on. The
  // writer marks the response started before it marks the stream, so a
  // thread that sees the stream writes nothing, and leaves the line cut
  // short: a prefix of one JSON object without its closing brace, which no
  // reader takes for a whole answer, and exit status 2. Polling rather than
  // blocking lets this thread see the stream begin while it waits.
  if (holdingOutput) {
    (void)platform::writeStdout("\n");
  } else if (outputLock != nullptr) {
    while (!streamingOutput.load() && !outputLock->try_lock()) {
      platform::Env::system().sleepForMs(1);
    }
  }
  if (!responseStarted.load()) {
    const std::string* text = line.load();
    if (text != nullptr) (void)platform::writeStdout(*text);
  }
  platform::exitNow(2);
}

void onAllocationFailure() { leaveWith(outOfMemoryLine); }
void onTerminate() { leaveWith(terminatedLine); }

const std::string* lineOf(const JsonValue& response) {
  return new std::string(toJson(response) + "\n");
}

JsonValue outOfMemoryResult() {
  return protocol::makeErrorResult(protocol::ErrorCode::Io, "out of memory");
}
JsonValue terminatedResult() {
  return protocol::makeErrorResult(protocol::ErrorCode::Io, "internal failure");
}

void prepareLines(const JsonValue& outOfMemory, const JsonValue& terminated) {
  outOfMemoryLine.store(lineOf(outOfMemory));
  terminatedLine.store(lineOf(terminated));
}

}  // namespace

void installLastResort(OutputLock& lock) {
  outputLock = &lock;
  prepareLines(outOfMemoryResult(), terminatedResult());
  std::set_new_handler(onAllocationFailure);
  std::set_terminate(onTerminate);
}

void prepareEnvelopeLastResort(const JsonValue& header) {
  prepareLines(protocol::wrapResult(header, outOfMemoryResult(), 0),
               protocol::wrapResult(header, terminatedResult(), 0));
}

void markResponseStarted() { responseStarted.store(true); }

void markHoldingOutput(bool holding) { holdingOutput = holding; }

void markStreamingOutput(bool streaming) { streamingOutput.store(streaming); }

}  // namespace pelo::native
