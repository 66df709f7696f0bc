// How the tests start a program that this build made: directly, or, in a
// cross build, through the user-mode emulator it was configured with
// (PELO_EMULATOR). Used by runPelo and the store tests' driver; any thread.
#pragma once

#include <string>
#include <vector>

namespace pelo::testing {

// The command line that runs `program`, a program of this build: the
// emulator followed by `program`, or `program` alone.
std::vector<std::string> targetCommand(const std::string& program);
// True when this build's programs run under user-mode emulation.
bool underEmulation();

}  // namespace pelo::testing
