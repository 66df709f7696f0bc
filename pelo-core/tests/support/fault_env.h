// FaultEnv: an EnvWrapper around a real Env that on request fails one chosen
// call (or every matching one), breaks the writes of files it creates under a
// chosen path, runs a test's hook just before each file call, skips sleeps,
// or pins the clock. That is how failed renames, failed writes and lock
// races are made to happen deterministically. Calls it does not know pass
// through untouched, the one-step open below a root included. Any thread:
// the settings and the call log are guarded by one mutex, and hooks run
// outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"
#include "platform/env_wrapper.h"

namespace pelo::testing {

// The file calls of Env that FaultEnv can fail or hook.
enum class EnvCall : uint8_t {
  Status,
  LinkStatus,
  FinalPath,
  OpenRead,
  OpenReadNoFollow,
  OpenDirectory,
  // Its path is the directory's final path, "/" and the relative path.
  OpenReadBeneath,
  CreateExclusive,
  Rename,
  HardLink,
  RemoveFile,
  CreateDirectories,
  ListDirectory,
  SyncDirectory,
  // The directory-handle calls; their path is the directory's final path,
  // followed by "/" and the name when the call takes one.
  OpenDirectoryNoFollow,
  OpenDirectoryAt,
  CreateDirectoryAt,
  ListDirectoryAt,
  LinkStatusAt,
  OpenReadAt,
  CreateExclusiveAt,
  RenameAt,  // the path of `from`
  RemoveFileAt,
  TouchAt,
  SyncOpenDirectory,
};
const char* envCallName(EnvCall call);

// An OsError as the platform layer would report it, for injected failures.
platform::OsError injectedError(platform::OsError::Kind kind = platform::OsError::Kind::Access,
                                std::string text = "injected failure");

class FaultEnv final : public platform::EnvWrapper {
 public:
  // Called before the call is made (or failed), with the call and its first
  // path. It may change the disk through base() to stage a race.
  using Hook = std::function<void(EnvCall call, const std::string& path)>;

  explicit FaultEnv(platform::Env& base) : EnvWrapper(base) {}

  platform::Env& base() { return target(); }

  // Fails the `occurrence`-th (1-based) later call of `call` whose first path
  // contains `pathPart` ("" matches every path) with `error`, without making
  // it. Faults added earlier are checked first; each fires once.
  void failCall(EnvCall call, std::string pathPart, platform::OsError error = injectedError(),
                int occurrence = 1);
  // Fails every later matching call until clearFaults.
  void failAlways(EnvCall call, std::string pathPart, platform::OsError error = injectedError());
  // Files created by createExclusive or createExclusiveAt under a path
  // containing `pathPart` are created, but writing to them fails.
  void breakWrites(std::string pathPart);
  void clearFaults();

  void setHook(Hook hook);
  // Sleeps return at once (and are still recorded).
  void setInstantSleep(bool instant);
  // Pins wallClock100ns to `value`; nullopt follows the real clock again.
  void setWallClock100ns(std::optional<uint64_t> value);
  // What getEnv answers for `name` instead of the real environment
  // (nullopt: the variable is unset).
  void setEnvVar(std::string name, std::optional<std::string> value);

  // Calls of `call` made so far whose first path contains `pathPart`,
  // failed ones included.
  int callCount(EnvCall call, std::string_view pathPart = "") const;
  // The milliseconds of every sleepForMs so far.
  std::vector<uint64_t> sleeps() const;

  // The file calls: logged, hooked, and failed when asked.
  Result<platform::FileStatus, platform::OsError> status(const std::string& path) override;
  Result<platform::FileStatus, platform::OsError> linkStatus(const std::string& path) override;
  Result<std::string, platform::OsError> finalPath(const std::string& path) override;
  Result<platform::File, platform::OsError> openRead(const std::string& path) override;
  Result<platform::File, platform::OsError> openReadNoFollow(const std::string& path) override;
  Result<platform::File, platform::OsError> openDirectory(const std::string& path) override;
  Result<platform::File, platform::OsError> openReadBeneath(const platform::File& directory,
                                                            const std::string& relPath) override;
  Result<platform::File, platform::OsError> createExclusive(const std::string& path) override;
  Result<void, platform::OsError> rename(const std::string& from, const std::string& to) override;
  Result<void, platform::OsError> hardLink(const std::string& existing,
                                           const std::string& newName) override;
  Result<void, platform::OsError> removeFile(const std::string& path) override;
  Result<void, platform::OsError> createDirectories(const std::string& path) override;
  Result<std::vector<platform::DirEntry>, platform::OsError> listDirectory(
      const std::string& path) override;
  Result<void, platform::OsError> syncDirectory(const std::string& path) override;
  Result<platform::File, platform::OsError> openDirectoryNoFollow(const std::string& path) override;
  Result<platform::File, platform::OsError> openDirectoryAt(const platform::File& directory,
                                                            const std::string& name) override;
  Result<void, platform::OsError> createDirectoryAt(const platform::File& directory,
                                                    const std::string& name) override;
  Result<std::vector<platform::DirEntry>, platform::OsError> listDirectoryAt(
      const platform::File& directory) override;
  Result<platform::FileStatus, platform::OsError> linkStatusAt(const platform::File& directory,
                                                               const std::string& name) override;
  Result<platform::File, platform::OsError> openReadAt(const platform::File& directory,
                                                       const std::string& name) override;
  Result<platform::File, platform::OsError> createExclusiveAt(const platform::File& directory,
                                                              const std::string& name) override;
  Result<void, platform::OsError> renameAt(const platform::File& directory, const std::string& from,
                                           const std::string& to) override;
  Result<void, platform::OsError> removeFileAt(const platform::File& directory,
                                               const std::string& name) override;
  Result<void, platform::OsError> touchAt(const platform::File& directory,
                                          const std::string& name) override;
  Result<void, platform::OsError> syncOpenDirectory(const platform::File& directory) override;

  // The clock, sleeps and variables, as set above.
  uint64_t wallClock100ns() override;
  void sleepForMs(uint64_t ms) override;
  std::optional<std::string> getEnv(const char* name) override;

 private:
  struct Fault {
    EnvCall call;
    std::string pathPart;
    platform::OsError error;
    int remaining;  // matching calls to let through first; -1: fail every one
  };

  // Logs the call, runs the hook, and returns the injected error, if any.
  std::optional<platform::OsError> enter(EnvCall call, const std::string& path);
  // Wraps a freshly opened file so that writes to it fail when asked to.
  Result<platform::File, platform::OsError> maybeBreak(
      Result<platform::File, platform::OsError> file, const std::string& path);

  mutable std::mutex mutex_;
  std::vector<Fault> faults_;                                                // guarded by mutex_
  std::vector<std::string> brokenWrites_;                                    // guarded by mutex_
  std::vector<std::pair<EnvCall, std::string>> calls_;                       // guarded by mutex_
  std::vector<uint64_t> sleeps_;                                             // guarded by mutex_
  Hook hook_;                                                                // guarded by mutex_
  bool instantSleep_ = false;                                                // guarded by mutex_
  std::optional<uint64_t> wallClock_;                                        // guarded by mutex_
  std::vector<std::pair<std::string, std::optional<std::string>>> envVars_;  // guarded by mutex_
};

}  // namespace pelo::testing
