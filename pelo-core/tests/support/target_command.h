// How the tests start a program that this build made: directly, or, in a
// cross build, through the user-mode emulator it was configured with
// (PELO_EMULATOR). Used by runPelo, the store tests' driver and the spawn
// tests' child; any thread.
#pragma once

#include <string>
#include <vector>

#include "platform/env.h"

namespace pelo::testing {

// The command line that runs `program`, a program of this build: the
// emulator followed by `program`, or `program` alone.
std::vector<std::string> targetCommand(const std::string& program);
// Env::spawn's options for `program`, a program of this build, with `args`.
platform::SpawnOptions targetSpawnOptions(const std::string& program,
                                          const std::vector<std::string>& args);
// True when this build's programs run under user-mode emulation.
bool underEmulation();

}  // namespace pelo::testing
