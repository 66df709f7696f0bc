#include "output.h"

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

}  // namespace pelo::native
