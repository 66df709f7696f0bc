// EnvWrapper: an Env that passes every call to another Env. A test fake
// derives from it and overrides only the calls it changes, so every call it
// leaves alone, fast paths included, still reaches the real system, and a
// call added to Env later reaches it too. Thread-safe as the wrapped Env is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/env.h"

namespace pelo::platform {

// Each override hands its arguments unchanged to one stored reference and returns the target's
// result or error as it came, adding no state, lock or retry. The calls are independent of each
// other here: none goes through another method of the wrapper, so overriding one leaves its
// siblings on the real path. What the target calls on itself does not come back through the
// wrapper either. A fake that changes one kind of operation therefore has to override each variant
// its caller may use.
class EnvWrapper : public Env {
 public:
  // Keeps only a reference, so `target` must outlive this object. It may itself be a wrapper, in
  // which case a call passes through each layer in turn.
  explicit EnvWrapper(Env& target) : target_(target) {}

  // The wrapped Env: what a fake's hook uses to change the disk without
  // being seen, or failed, by the fake itself.
  Env& target() const { return target_; }

  Result<FileStatus, OsError> status(const std::string& path) override {
    return target_.status(path);
  }
  Result<FileStatus, OsError> linkStatus(const std::string& path) override {
    return target_.linkStatus(path);
  }
  Result<std::string, OsError> finalPath(const std::string& path) override {
    return target_.finalPath(path);
  }
  Result<File, OsError> openRead(const std::string& path) override {
    return target_.openRead(path);
  }
  Result<File, OsError> openReadNoFollow(const std::string& path) override {
    return target_.openReadNoFollow(path);
  }
  // The File returned is the target's own, with nothing of the wrapper in it, so it can go
  // straight back to openReadBeneath.
  Result<File, OsError> openDirectory(const std::string& path) override {
    return target_.openDirectory(path);
  }
  Result<File, OsError> openReadBeneath(const File& directory,
                                        const std::string& relPath) override {
    return target_.openReadBeneath(directory, relPath);
  }
  Result<File, OsError> createExclusive(const std::string& path) override {
    return target_.createExclusive(path);
  }
  Result<void, OsError> rename(const std::string& from, const std::string& to) override {
    return target_.rename(from, to);
  }
  Result<void, OsError> hardLink(const std::string& existing, const std::string& newName) override {
    return target_.hardLink(existing, newName);
  }
  Result<void, OsError> removeFile(const std::string& path) override {
    return target_.removeFile(path);
  }
  Result<void, OsError> createDirectories(const std::string& path) override {
    return target_.createDirectories(path);
  }
  Result<std::vector<DirEntry>, OsError> listDirectory(const std::string& path) override {
    return target_.listDirectory(path);
  }
  Result<void, OsError> syncDirectory(const std::string& path) override {
    return target_.syncDirectory(path);
  }

  Result<File, OsError> openDirectoryNoFollow(const std::string& path) override {
    return target_.openDirectoryNoFollow(path);
  }
  // The At calls receive an open directory and a name, not a full path. A fake that picks its
  // victims by path has to note which File it handed out for which directory.
  Result<File, OsError> openDirectoryAt(const File& directory, const std::string& name) override {
    return target_.openDirectoryAt(directory, name);
  }
  Result<void, OsError> createDirectoryAt(const File& directory, const std::string& name) override {
    return target_.createDirectoryAt(directory, name);
  }
  Result<std::vector<DirEntry>, OsError> listDirectoryAt(const File& directory) override {
    return target_.listDirectoryAt(directory);
  }
  Result<FileStatus, OsError> linkStatusAt(const File& directory,
                                           const std::string& name) override {
    return target_.linkStatusAt(directory, name);
  }
  Result<File, OsError> openReadAt(const File& directory, const std::string& name) override {
    return target_.openReadAt(directory, name);
  }
  Result<File, OsError> createExclusiveAt(const File& directory, const std::string& name) override {
    return target_.createExclusiveAt(directory, name);
  }
  Result<void, OsError> renameAt(const File& directory, const std::string& from,
                                 const std::string& to) override {
    return target_.renameAt(directory, from, to);
  }
  Result<void, OsError> removeFileAt(const File& directory, const std::string& name) override {
    return target_.removeFileAt(directory, name);
  }
  Result<void, OsError> touchAt(const File& directory, const std::string& name) override {
    return target_.touchAt(directory, name);
  }
  // Separate from syncDirectory: a fake that fails or counts directory syncs needs both overrides.
  Result<void, OsError> syncOpenDirectory(const File& directory) override {
    return target_.syncOpenDirectory(directory);
  }

  // Starts a real process unless overridden; the Child moves out to the caller, who then owns it.
  Result<Child, OsError> spawn(const SpawnOptions& options) override {
    return target_.spawn(options);
  }

  // A fake clock should override both clocks and sleepForMs together. With only monotonicNanos
  // frozen, sleepForMs(50) still goes to the target, and the frozen clock does not move on by the
  // matching 50,000,000 ns (500,000 units of wallClock100ns).
  uint64_t wallClock100ns() override { return target_.wallClock100ns(); }
  uint64_t monotonicNanos() override { return target_.monotonicNanos(); }
  void sleepForMs(uint64_t ms) override { target_.sleepForMs(ms); }
  uint32_t processorCount() override { return target_.processorCount(); }
  uint32_t processId() override { return target_.processId(); }
  std::optional<std::string> getEnv(const char* name) override { return target_.getEnv(name); }
  std::string hostName() override { return target_.hostName(); }

 private:
  // Not owned. Being a reference, it is never null and cannot be pointed at another Env later,
  // which also rules out assigning one wrapper to another.
  Env& target_;
};

}  // namespace pelo::platform
