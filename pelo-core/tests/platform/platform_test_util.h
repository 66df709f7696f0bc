// Helpers shared by the tests of the platform layer. One thread at a time.
#pragma once

#include <string>

#include "platform/env.h"

namespace pelo::platform {

// Reads `file` to its end (or its first error).
inline std::string readAll(File& file) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    Result<size_t, OsError> n = file.read(buffer, sizeof buffer);
    if (!n.ok() || n.value() == 0) return bytes;
    bytes.append(buffer, n.value());
  }
}

// Runs the child to its end: what it wrote to standard output. Its exit code
// is then child.pollExited().
inline std::string outputOf(Child& child) {
  std::string out = readAll(child.output());
  while (!child.pollExited().has_value())
    Env::system().sleepForMs(1);
  return out;
}

}  // namespace pelo::platform
