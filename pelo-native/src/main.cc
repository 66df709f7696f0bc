// pelo-native: serves one request from standard input and exits.
#include <cstring>
#include <string>

#include "platform/memory.h"
#include "platform/stdio.h"
#include "dispatch/capabilities.h"
#include "request_cycle.h"

namespace {

// What `--help` prints: what the process does, how a request looks, where the
// reference is. Every line of it is shown, and checked, in docs/protocol.md.
constexpr const char* USAGE =
    "Usage: pelo-native [--handshake | --version | --help]\n"
    "\n"
    "Serves one request of a test runner, then exits. Write one JSON request\n"
    "on standard input, for example\n"
    "  {\"op\":\"hash\",\"root\":\"/path/to/workspace\",\"files\":[\"src/a.ts\"]}\n"
    "and read zero or more progress lines, then one JSON response line, from\n"
    "standard output. Exit status: 0 when the response's \"ok\" is true, else 2.\n"
    "\n"
    "  --handshake  print the capabilities descriptor; reads no input\n"
    "  --version    print the name and version; reads no input\n"
    "  --help       print this text; reads no input\n"
    "\n"
    "Operations: handshake, grep, hash, strip, discover, impact.\n"
    "Reference: docs/protocol.md\n";

}  // namespace

int main(int argc, char** argv) {
  pelo::platform::ignoreWriteSignals();
  bool handshake = false;
  bool help = false;
  bool version = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--handshake") == 0) handshake = true;
    if (std::strcmp(argv[i], "--help") == 0) help = true;
    if (std::strcmp(argv[i], "--version") == 0) version = true;
  }
  // --handshake keeps its meaning whatever else is given; of the two texts
  // for people, the usage wins. Neither reads standard input, so a person at
  // a terminal is not left waiting.
  if (!handshake && (help || version)) {
    std::string text = help ? std::string(USAGE)
                            : std::string(pelo::dispatch::PELO_NAME) + " " +
                                  pelo::dispatch::PELO_VERSION + "\n";
    (void)pelo::platform::writeStdout(text);  // nobody left to tell about a failure
    pelo::platform::exitNow(0);
  }
  pelo::platform::tuneAllocatorForOneRequest();
  int status = pelo::native::runRequestCycle(handshake);
  // The watcher may still be blocked on standard input: leave without
  // running destructors under it.
  pelo::platform::exitNow(status);
}
