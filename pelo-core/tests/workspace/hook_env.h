// HookEnv: an EnvWrapper that counts the file queries and opens and runs a
// test's hook just before each open of a file, so races between the checks
// and the open (a swapped link, a growing or vanishing file) happen
// deterministically, on either of the two ways a workspace file is opened.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "platform/env.h"
#include "platform/env_wrapper.h"

namespace pelo::workspace {

class HookEnv : public platform::EnvWrapper {
 public:
  // Whether a root resolved through this Env gets its directory handle.
  // With it, files below the root are opened in one step (openReadBeneath)
  // where the platform can; Refused makes every path take the checks one by
  // one and then openRead, as on a platform without such handles.
  enum class RootHandle { Forwarded, Refused };

  explicit HookEnv(platform::Env& real, RootHandle rootHandle = RootHandle::Forwarded)
      : EnvWrapper(real), rootHandle_(rootHandle) {}

  // Runs just before every openRead (with its path) and every
  // openReadBeneath (with the path relative to the root).
  std::function<void(const std::string&)> beforeOpen;
  std::atomic<int> statusCalls{0}, linkStatusCalls{0}, finalPathCalls{0};
  std::atomic<int> openCalls{0};     // openRead
  std::atomic<int> beneathCalls{0};  // openReadBeneath

  Result<platform::FileStatus, platform::OsError> status(const std::string& p) override {
    ++statusCalls;
    return EnvWrapper::status(p);
  }
  Result<platform::FileStatus, platform::OsError> linkStatus(const std::string& p) override {
    ++linkStatusCalls;
    return EnvWrapper::linkStatus(p);
  }
  Result<std::string, platform::OsError> finalPath(const std::string& p) override {
    ++finalPathCalls;
    return EnvWrapper::finalPath(p);
  }
  Result<platform::File, platform::OsError> openRead(const std::string& p) override {
    ++openCalls;
    if (beforeOpen) beforeOpen(p);
    return EnvWrapper::openRead(p);
  }
  Result<platform::File, platform::OsError> openDirectory(const std::string& p) override {
    if (rootHandle_ == RootHandle::Refused) {
      return fail(platform::OsError{platform::OsError::Kind::Other, 0, "refused by the test"});
    }
    return EnvWrapper::openDirectory(p);
  }
  Result<platform::File, platform::OsError> openReadBeneath(const platform::File& dir,
                                                            const std::string& p) override {
    ++beneathCalls;
    if (beforeOpen) beforeOpen(p);
    return EnvWrapper::openReadBeneath(dir, p);
  }

 private:
  const RootHandle rootHandle_;
};

}  // namespace pelo::workspace
