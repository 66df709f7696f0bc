// Skipping a test from inside a fixture helper, for what a system cannot
// provide (a symbolic link under Wine, a named pipe on Windows). Test thread.
#pragma once

#include <string>

namespace pelo::testing {

// Marks the running test skipped with `reason` and prints it as GoogleTest
// prints a skip, which ctest reports as skipped. When the test runs alone in
// its process (as ctest runs each one), the process ends here; otherwise the
// test goes on, skipped, and may report failures of its own.
void skipTest(const std::string& reason);

}  // namespace pelo::testing
