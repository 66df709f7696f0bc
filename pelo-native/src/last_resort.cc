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
  if (holdingOutput) {
    (void)platform::writeStdout("\n");
  } else if (outputLock != nullptr) {
    outputLock->lock();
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

}  // namespace pelo::native
