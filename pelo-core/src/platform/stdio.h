// The process's standard streams and its exit, for the request cycle.
// readStdin may be called from whichever thread holds the standard-input lock;
// writeStdout from the holder of the output lock.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "platform/env.h"

namespace pelo::platform {

// Tunes the allocator for a process that serves one request and exits:
// freed memory stays in the process for reuse instead of going back to the
// system, whose page faults on fresh memory cost more than the parsing of a
// large request.
void tuneAllocatorForOneRequest();
// For an operation about to allocate hundreds of megabytes: from here on,
// every thread allocates from one heap grown by LARGE_PAGE_HEAP_BYTES of
// address space (memory only once touched) that the system is asked to back
// with large pages. On virtual machines the first touch of each 4 KiB page costs about
// ten microseconds, which for such operations is a large share of their
// time; a 2 MiB page costs a fraction of its 512 small ones. Does nothing
// where the platform, the allocator or the sanitizers do not allow it, or on
// any call after the first.
void preferLargePages();
// The largest operations (400,000 impact nodes with millions of edges) stay
// well inside this.
inline constexpr size_t LARGE_PAGE_HEAP_BYTES = size_t{1} << 30;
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
