// HookEnv: forwards every call to the real Env, counts the file queries, and
// runs a test's hook just before openRead, so races between admission and the
// open (a swapped link, a growing or vanishing file) happen deterministically.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "platform/env.h"

namespace pelo::workspace {

class HookEnv : public platform::Env {
 public:
  explicit HookEnv(platform::Env& real) : real_(real) {}

  std::function<void(const std::string&)> beforeOpen;
  std::atomic<int> statusCalls{0}, linkStatusCalls{0}, finalPathCalls{0}, openCalls{0};

  Result<platform::FileStatus, platform::OsError> status(const std::string& p) override {
    ++statusCalls;
    return real_.status(p);
  }
  Result<platform::FileStatus, platform::OsError> linkStatus(const std::string& p) override {
    ++linkStatusCalls;
    return real_.linkStatus(p);
  }
  Result<std::string, platform::OsError> finalPath(const std::string& p) override {
    ++finalPathCalls;
    return real_.finalPath(p);
  }
  Result<std::string, platform::OsError> readLink(const std::string& p) override {
    return real_.readLink(p);
  }
  Result<platform::File, platform::OsError> openRead(const std::string& p) override {
    ++openCalls;
    if (beforeOpen) beforeOpen(p);
    return real_.openRead(p);
  }
  Result<platform::File, platform::OsError> openReadNoFollow(const std::string& p) override {
    return real_.openReadNoFollow(p);
  }
  Result<platform::File, platform::OsError> createExclusive(const std::string& p) override {
    return real_.createExclusive(p);
  }
  Result<platform::File, platform::OsError> openWrite(const std::string& p) override {
    return real_.openWrite(p);
  }
  Result<void, platform::OsError> rename(const std::string& a, const std::string& b) override {
    return real_.rename(a, b);
  }
  Result<void, platform::OsError> hardLink(const std::string& a, const std::string& b) override {
    return real_.hardLink(a, b);
  }
  Result<void, platform::OsError> removeFile(const std::string& p) override {
    return real_.removeFile(p);
  }
  Result<void, platform::OsError> createDirectories(const std::string& p) override {
    return real_.createDirectories(p);
  }
  Result<std::vector<platform::DirEntry>, platform::OsError> listDirectory(
      const std::string& p) override {
    return real_.listDirectory(p);
  }
  Result<void, platform::OsError> syncDirectory(const std::string& p) override {
    return real_.syncDirectory(p);
  }
  Result<void, platform::OsError> touch(const std::string& p) override { return real_.touch(p); }
  Result<void, platform::OsError> setModifiedTime(const std::string& p, int64_t ms) override {
    return real_.setModifiedTime(p, ms);
  }
  Result<platform::File, platform::OsError> openDirectoryNoFollow(const std::string& p) override {
    return real_.openDirectoryNoFollow(p);
  }
  Result<platform::File, platform::OsError> openDirectoryAt(const platform::File& d,
                                                            const std::string& n) override {
    return real_.openDirectoryAt(d, n);
  }
  Result<void, platform::OsError> createDirectoryAt(const platform::File& d,
                                                    const std::string& n) override {
    return real_.createDirectoryAt(d, n);
  }
  Result<std::vector<platform::DirEntry>, platform::OsError> listDirectoryAt(
      const platform::File& d) override {
    return real_.listDirectoryAt(d);
  }
  Result<platform::FileStatus, platform::OsError> linkStatusAt(const platform::File& d,
                                                               const std::string& n) override {
    return real_.linkStatusAt(d, n);
  }
  Result<platform::File, platform::OsError> openReadAt(const platform::File& d,
                                                       const std::string& n) override {
    return real_.openReadAt(d, n);
  }
  Result<platform::File, platform::OsError> createExclusiveAt(const platform::File& d,
                                                              const std::string& n) override {
    return real_.createExclusiveAt(d, n);
  }
  Result<void, platform::OsError> renameAt(const platform::File& d, const std::string& from,
                                           const std::string& to) override {
    return real_.renameAt(d, from, to);
  }
  Result<void, platform::OsError> removeFileAt(const platform::File& d,
                                               const std::string& n) override {
    return real_.removeFileAt(d, n);
  }
  Result<void, platform::OsError> touchAt(const platform::File& d, const std::string& n) override {
    return real_.touchAt(d, n);
  }
  Result<void, platform::OsError> syncOpenDirectory(const platform::File& d) override {
    return real_.syncOpenDirectory(d);
  }
  Result<platform::Child, platform::OsError> spawn(const platform::SpawnOptions& o) override {
    return real_.spawn(o);
  }
  uint64_t wallClock100ns() override { return real_.wallClock100ns(); }
  uint64_t monotonicNanos() override { return real_.monotonicNanos(); }
  void sleepForMs(uint64_t ms) override { real_.sleepForMs(ms); }
  uint32_t processorCount() override { return real_.processorCount(); }
  uint32_t processId() override { return real_.processId(); }
  std::optional<std::string> getEnv(const char* name) override { return real_.getEnv(name); }
  std::string currentDirectory() override { return real_.currentDirectory(); }

 private:
  platform::Env& real_;
};

}  // namespace pelo::workspace
