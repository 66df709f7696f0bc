// pelo-native: serves one request from standard input and exits.
#include <cstring>

#include "platform/memory.h"
#include "platform/stdio.h"
#include "request_cycle.h"

int main(int argc, char** argv) {
  pelo::platform::ignoreWriteSignals();
  pelo::platform::tuneAllocatorForOneRequest();
  bool handshake = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--handshake") == 0) handshake = true;
  }
  int status = pelo::native::runRequestCycle(handshake);
  // The watcher may still be blocked on standard input: leave without
  // running destructors under it.
  pelo::platform::exitNow(status);
}
