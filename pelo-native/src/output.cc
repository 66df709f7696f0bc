#include "output.h"

#include <cassert>
#include <string>

#include "last_resort.h"
#include "platform/stdio.h"

namespace pelo::native {

namespace {
// Large answers (stripped files, long listings) go out in pieces of this size
// rather than being built whole first.
constexpr size_t OUTPUT_CHUNK_BYTES = 1 << 20;
}  // namespace

void writeLine(OutputLock& lock, const JsonValue& value) {
  // The lock is held for the whole line, so progress lines never interleave.
  std::lock_guard<OutputLock> guard(lock);
  markHoldingOutput(true);
  bool failed = false;
  writeJsonChunked(value, OUTPUT_CHUNK_BYTES, [&](std::string_view piece) {
    // After a failed write nobody is reading: skip the rest.
    if (!failed && !piece.empty()) failed = !platform::writeStdout(piece);
  });
  if (!failed) (void)platform::writeStdout("\n");  // nobody left to tell about a failure
  markHoldingOutput(false);
}

void writeResponse(OutputLock& lock, protocol::StreamedResult& response) {
  if (response.stream == nullptr) {
    markResponseStarted();
    writeLine(lock, response.result);
    return;
  }
  const JsonValue* array = response.streamedArray();
  assert(array != nullptr && array->isArray() && array->asArray().empty());
  std::string before;
  std::string after;
  const bool split = writeJsonAround(response.result, *array, before, after);
  assert(split && "the streamed array lies inside the response");
  (void)split;

  // The line is begun at the first element (or at the end, for none): until
  // then the workers are starting, and a failure there is still answered by
  // the prepared error line, since nothing of this one is out.
  std::string chunk;
  bool begun = false;
  bool failed = false;
  auto flush = [&] {
    if (!failed && !chunk.empty()) failed = !platform::writeStdout(chunk);
    chunk.clear();
  };
  auto begin = [&] {
    lock.lock();
    markResponseStarted();
    markStreamingOutput(true);
    markHoldingOutput(true);
    begun = true;
    chunk.reserve(OUTPUT_CHUNK_BYTES * 2);
    chunk = before;
    chunk += '[';
  };
  response.stream->writeElements([&](std::string_view element) {
    if (!begun) {
      begin();
    } else {
      chunk += ',';
    }
    if (chunk.size() + element.size() <= OUTPUT_CHUNK_BYTES) {
      chunk.append(element);
    } else {
      // A large entry goes out from the worker's slot, not copied first.
      flush();
      if (!failed) failed = !platform::writeStdout(element);
    }
    if (chunk.size() >= OUTPUT_CHUNK_BYTES) flush();
    // After a failed write nobody is reading: the stream stops.
    return !failed;
  });
  if (!begun) begin();
  chunk += ']';
  chunk += after;
  if (!failed) chunk += '\n';  // nobody left to tell about a failure
  flush();
  markHoldingOutput(false);
  markStreamingOutput(false);
  lock.unlock();
}

}  // namespace pelo::native
