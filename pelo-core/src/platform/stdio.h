// The process's standard streams and its exit, for the request cycle.
// readStdin may be called from whichever thread holds the standard-input lock;
// writeStdout from the holder of the output lock.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "platform/env.h"

namespace pelo::platform {

// Makes a closed reader of standard output, and a file-size limit reached by
// a write, write errors instead of signals that kill the process: the state
// store reports a failed write, and the response still goes out. Children
// get the default handling back (Env::spawn).
void ignoreWriteSignals();
// Reads up to `size` bytes from standard input; 0 at end of input (also when
// standard input is closed or absent). Interrupted reads are retried.
Result<size_t, OsError> readStdin(char* buffer, size_t size);
// Writes all bytes to standard output; false on any error (ignored by callers).
bool writeStdout(std::string_view bytes);
// Leaves at once with `status`, running no destructors: a detached thread may
// still be using objects that a normal exit would destroy.
[[noreturn]] void exitNow(int status);

}  // namespace pelo::platform
