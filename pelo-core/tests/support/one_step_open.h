// Whether this system opens a file below a directory handle in one step
// (Env::openReadBeneath), for the tests that count the calls that open saves.
// Header-only; any thread.
#pragma once

#include "platform/env.h"
#include "support/temp_workspace.h"

namespace pelo::testing {

// The reason a test gives when it skips for want of the one-step open.
inline constexpr const char* NO_ONE_STEP_OPEN =
    "no one-step open below a directory here (no openat2: Linux before 5.6, or qemu-user 7.2, "
    "which answers ENOSYS), so every path takes the checks one by one";

// Asked once of the real Env, on a directory of its own.
inline bool systemOpensBeneathInOneStep() {
  static const bool answer = [] {
    TempWorkspace ws({tempFile("probe", "probe")});
    platform::Env& env = platform::Env::system();
    Result<platform::File, platform::OsError> root = env.openDirectory(ws.root());
    return root.ok() && env.openReadBeneath(root.value(), "probe").ok();
  }();
  return answer;
}

}  // namespace pelo::testing
