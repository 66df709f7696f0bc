// The Windows side of the process-wide services in stdio.h: the standard
// streams as raw binary handles, and leaving at once.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>

#include "platform/stdio.h"
#include "platform/windows_system.h"

namespace pelo::platform {

void tuneAllocatorForOneRequest() {
  // The C runtime's heap is the process heap, which keeps freed memory for
  // reuse already; there is nothing to tune.
}

void preferLargePages() {
  // Large pages on Windows need the "lock pages in memory" privilege, which
  // a runner's child does not hold: nothing to do.
}

void ignoreWriteSignals() {
  // Windows has no signal for a closed pipe: a write to one fails with an
  // error, which writeStdout reports and the request cycle ignores. What is
  // left is to keep the streams byte-exact (no CR added before LF, no ^Z
  // taken as the end of input) and to make a crash end the process instead
  // of waiting on a dialog box nobody sees.
  ::_setmode(0, _O_BINARY);
  ::_setmode(1, _O_BINARY);
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

Result<size_t, OsError> readStdin(char* buffer, size_t size) {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  // No standard input at all reads as empty input.
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return size_t{0};
  DWORD n = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(size, DWORD{1} << 30));
  if (!::ReadFile(in, buffer, want, &n, nullptr)) {
    DWORD err = ::GetLastError();
    // The writer closed its end of the pipe, or the handle was closed: the
    // end of input.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF || err == ERROR_INVALID_HANDLE) {
      return size_t{0};
    }
    return fail(windows::osError(err));
  }
  return size_t{n};
}

bool writeStdout(std::string_view bytes) {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
  while (!bytes.empty()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size(), DWORD{1} << 30));
    if (!::WriteFile(out, bytes.data(), want, &n, nullptr)) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

// _exit ends the process through ExitProcess without running atexit
// handlers or static destructors.
void exitNow(int status) { std::_Exit(status); }

}  // namespace pelo::platform
