/*
 * Each file call takes the same path: PELO_FAULT_CHECK hands the call and a path to enter, which
 * logs it, runs the hook and looks for a matching fault. An injected error is returned without
 * touching the wrapped Env; otherwise the call goes on to target(). The two creating calls also
 * send their result through maybeBreak, which may swap the handle for a read-only one. Clock,
 * sleeps and variables bypass enter, so they are not hooked, failed or counted by callCount. The
 * mutex is held only around the shared settings and logs, not while a hook or the wrapped Env
 * runs.
 */
#include "support/fault_env.h"

#include <utility>

namespace pelo::testing {

// The switch has no default, so a compiler that warns about unhandled enumerators points at an
// EnvCall added without a name. "?" is left for a value that is none of the enumerators.
const char* envCallName(EnvCall call) {
  switch (call) {
    case EnvCall::Status:
      return "status";
    case EnvCall::LinkStatus:
      return "linkStatus";
    case EnvCall::FinalPath:
      return "finalPath";
    case EnvCall::OpenRead:
      return "openRead";
    case EnvCall::OpenReadNoFollow:
      return "openReadNoFollow";
    case EnvCall::OpenDirectory:
      return "openDirectory";
    case EnvCall::OpenReadBeneath:
      return "openReadBeneath";
    case EnvCall::CreateExclusive:
      return "createExclusive";
    case EnvCall::Rename:
      return "rename";
    case EnvCall::HardLink:
      return "hardLink";
    case EnvCall::RemoveFile:
      return "removeFile";
    case EnvCall::CreateDirectories:
      return "createDirectories";
    case EnvCall::ListDirectory:
      return "listDirectory";
    case EnvCall::SyncDirectory:
      return "syncDirectory";
    case EnvCall::OpenDirectoryNoFollow:
      return "openDirectoryNoFollow";
    case EnvCall::OpenDirectoryAt:
      return "openDirectoryAt";
    case EnvCall::CreateDirectoryAt:
      return "createDirectoryAt";
    case EnvCall::ListDirectoryAt:
      return "listDirectoryAt";
    case EnvCall::LinkStatusAt:
      return "linkStatusAt";
    case EnvCall::OpenReadAt:
      return "openReadAt";
    case EnvCall::CreateExclusiveAt:
      return "createExclusiveAt";
    case EnvCall::RenameAt:
      return "renameAt";
    case EnvCall::RemoveFileAt:
      return "removeFileAt";
    case EnvCall::TouchAt:
      return "touchAt";
    case EnvCall::SyncOpenDirectory:
      return "syncOpenDirectory";
  }
  return "?";
}

namespace {

// The path a directory-handle call is logged and matched under.
std::string handlePath(const platform::File& directory) {
  // The File is asked directly and not through this Env, so the lookup is not logged as a
  // FinalPath call and a FinalPath fault cannot hit it. When it fails, the call is still logged
  // and matched, but under the placeholder, so a fault that names the directory does not match it.
  Result<std::string, platform::OsError> path = directory.finalPath();
  return path.ok() ? path.value() : std::string("<directory>");
}
// A directory at "/tmp/ws" and the name "a.txt" give "/tmp/ws/a.txt", so the same pathPart can
// select the path form and the handle form of an operation. The name is joined as given, without
// normalizing it.
std::string handlePath(const platform::File& directory, const std::string& name) {
  return handlePath(directory) + "/" + name;
}

}  // namespace

platform::OsError injectedError(platform::OsError::Kind kind, std::string text) {
  platform::OsError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

// The stored count is the number of matching calls to let through first: occurrence 1 becomes 0
// and fails the next match, occurrence 3 becomes 2 and lets two pass. The occurrence must be at
// least 1, because 0 would become -1, the mark for failing every match.
void FaultEnv::failCall(EnvCall call, std::string pathPart, platform::OsError error,
                        int occurrence) {
  std::lock_guard<std::mutex> guard(mutex_);
  faults_.push_back(Fault{call, std::move(pathPart), std::move(error), occurrence - 1});
}

// enter neither counts down nor erases an entry marked -1. A fault added later is therefore not
// reached by calls that this one matches.
void FaultEnv::failAlways(EnvCall call, std::string pathPart, platform::OsError error) {
  std::lock_guard<std::mutex> guard(mutex_);
  faults_.push_back(Fault{call, std::move(pathPart), std::move(error), -1});
}

// The list is consulted at creation time, so handles given out earlier stay writable. Several
// parts can be active together, and one match is enough.
void FaultEnv::breakWrites(std::string pathPart) {
  std::lock_guard<std::mutex> guard(mutex_);
  brokenWrites_.push_back(std::move(pathPart));
}

// Only faults and broken writes are dropped. The hook, the call log, the recorded sleeps, the
// clock, the sleep setting and the variables stay as they are.
void FaultEnv::clearFaults() {
  std::lock_guard<std::mutex> guard(mutex_);
  faults_.clear();
  brokenWrites_.clear();
}

// An empty Hook turns hooking off. A call that has already copied the old hook in enter may still
// run it after this returns.
void FaultEnv::setHook(Hook hook) {
  std::lock_guard<std::mutex> guard(mutex_);
  hook_ = std::move(hook);
}

void FaultEnv::setInstantSleep(bool instant) {
  std::lock_guard<std::mutex> guard(mutex_);
  instantSleep_ = instant;
}

void FaultEnv::setWallClock100ns(std::optional<uint64_t> value) {
  std::lock_guard<std::mutex> guard(mutex_);
  wallClock_ = value;
}

// Replacing in place keeps one entry per name, so getEnv can stop at the first match. Passing
// nullopt stores an entry that says "unset"; it does not remove the override, and the real
// variable stays hidden.
void FaultEnv::setEnvVar(std::string name, std::optional<std::string> value) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto& [n, v] : envVars_) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  envVars_.emplace_back(std::move(name), std::move(value));
}

// The empty default is found in every string, so it counts all calls of that kind. Handle calls
// are found under the joined name from handlePath. A hook that asks sees the current call already
// counted.
int FaultEnv::callCount(EnvCall call, std::string_view pathPart) const {
  std::lock_guard<std::mutex> guard(mutex_);
  int n = 0;
  for (const auto& [c, path] : calls_) {
    if (c == call && path.find(pathPart) != std::string::npos) ++n;
  }
  return n;
}

// The copy is made under the mutex, so the caller can inspect it while other threads go on
// sleeping.
std::vector<uint64_t> FaultEnv::sleeps() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return sleeps_;
}

// The order is log, hook, faults. It lets a hook see its own call in the log and lets the hook
// decide whether that same call fails.
std::optional<platform::OsError> FaultEnv::enter(EnvCall call, const std::string& path) {
  // A copy is run, so that a setHook from another thread, or from the hook itself, cannot destroy
  // the function while it executes.
  Hook hook;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    calls_.emplace_back(call, path);
    hook = hook_;
  }
  // Outside the mutex: the hook may call back into this Env.
  if (hook) hook(call, path);
  // The lock is taken afresh after the hook, so a fault the hook has just added or cleared already
  // counts for this call.
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    // Matching is by substring: "a.txt" selects "/ws/a.txt" and also "/ws/a.txt.tmp". Use a longer
    // part to tell such names apart.
    if (it->call != call || path.find(it->pathPart) == std::string::npos) continue;
    // The error is copied here because the entry must serve later calls too.
    if (it->remaining < 0) return it->error;
    // A passing call counts down each matching fault it meets until one fires; entries behind the
    // firing one are not counted. With occurrence 2 added first and occurrence 1 second, call one
    // lowers the first entry to 0 and fails by the second, and call two fails by the first.
    if (it->remaining > 0) {
      --it->remaining;
      continue;
    }
    // The error is moved out before erase destroys its entry, and the loop is left at once because
    // erase invalidates the iterator.
    platform::OsError error = std::move(it->error);
    faults_.erase(it);
    return error;
  }
  return std::nullopt;
}

// A failed creation is handed back unchanged, since there is no file to reopen. For
// createExclusiveAt the path is the one handlePath built, so the reopening relies on the
// directory's final path having been found.
Result<platform::File, platform::OsError> FaultEnv::maybeBreak(
    Result<platform::File, platform::OsError> file, const std::string& path) {
  if (!file.ok()) return file;
  {
    // This scope ends before openRead below, so other threads are not held up by the disk.
    std::lock_guard<std::mutex> guard(mutex_);
    bool broken = false;
    for (const std::string& part : brokenWrites_) {
      if (path.find(part) != std::string::npos) broken = true;
    }
    if (!broken) return file;
  }
  // The file exists as the caller asked, but the handle it gets is opened
  // for reading only, so every write to it fails.
  return target().openRead(path);
}

// This is a macro because its return must leave the method that uses it, whatever value type that
// method's Result has. Each argument is expanded once, so handlePath runs once per check.
#define PELO_FAULT_CHECK(call, path)                                   \
  if (std::optional<platform::OsError> injected = enter(call, path)) { \
    return fail(std::move(*injected));                                 \
  }

Result<platform::FileStatus, platform::OsError> FaultEnv::status(const std::string& path) {
  PELO_FAULT_CHECK(EnvCall::Status, path);
  return target().status(path);
}
Result<platform::FileStatus, platform::OsError> FaultEnv::linkStatus(const std::string& path) {
  PELO_FAULT_CHECK(EnvCall::LinkStatus, path);
  return target().linkStatus(path);
}
Result<std::string, platform::OsError> FaultEnv::finalPath(const std::string& path) {
  PELO_FAULT_CHECK(EnvCall::FinalPath, path);
  return target().finalPath(path);
}
Result<platform::File, platform::OsError> FaultEnv::openRead(const std::string& path) {
  PELO_FAULT_CHECK(EnvCall::OpenRead, path);
  return target().openRead(path);
}
Result<platform::File, platform::OsError> FaultEnv::openReadNoFollow(const std::string& path) {
  PELO_FAULT_CHECK(EnvCall::OpenReadNoFollow, path);
  return target().openReadNoFollow(path);
}
Result<platform::File, platform::OsError> FaultEnv::openDirectory(const std::string& path) {
  PELO_FAULT_CHECK(EnvCall::OpenDirectory, path);
  return target().openDirectory(path);
}
Result<platform::File, platform::OsError> FaultEnv::openReadBeneath(const platform::File& directory,
                                                                    const std::string& relPath) {
  // The relative path may have several components; all of them take part in the match.
  PELO_FAULT_CHECK(EnvCall::OpenReadBeneath, handlePath(directory, relPath));
  return target().openReadBeneath(directory, relPath);
}
Result<platform::File, platform::OsError> FaultEnv::createExclusive(const std::string& path) {
  PELO_FAULT_CHECK(EnvCall::CreateExclusive, path);
  // The creation runs first, as an argument, so the file is on disk even when its writes are
  // broken. An injected fault, by contrast, returns before anything is created.
  return maybeBreak(target().createExclusive(path), path);
}
Result<void, platform::OsError> FaultEnv::rename(const std::string& from, const std::string& to) {
  // Only the source is logged and matched. A fault or count that names just the destination does
  // not find this call.
  PELO_FAULT_CHECK(EnvCall::Rename, from);
  return target().rename(from, to);
}
Result<void, platform::OsError> FaultEnv::hardLink(const std::string& existing,
                                                   const std::string& newName) {
  // As with rename, the match is on the existing file and not on the new name.
  PELO_FAULT_CHECK(EnvCall::HardLink, existing);
  return target().hardLink(existing, newName);
}
Result<void, platform::OsError> FaultEnv::removeFile(const std::string& path) {
  PELO_FAULT_CHECK(EnvCall::RemoveFile, path);
  return target().removeFile(path);
}
Result<void, platform::OsError> FaultEnv::createDirectories(const std::string& path) {
  PELO_FAULT_CHECK(EnvCall::CreateDirectories, path);
  return target().createDirectories(path);
}
Result<std::vector<platform::DirEntry>, platform::OsError> FaultEnv::listDirectory(
    const std::string& path) {
  PELO_FAULT_CHECK(EnvCall::ListDirectory, path);
  return target().listDirectory(path);
}
Result<void, platform::OsError> FaultEnv::syncDirectory(const std::string& path) {
  PELO_FAULT_CHECK(EnvCall::SyncDirectory, path);
  return target().syncDirectory(path);
}

Result<platform::File, platform::OsError> FaultEnv::openDirectoryNoFollow(const std::string& path) {
  PELO_FAULT_CHECK(EnvCall::OpenDirectoryNoFollow, path);
  return target().openDirectoryNoFollow(path);
}
Result<platform::File, platform::OsError> FaultEnv::openDirectoryAt(const platform::File& directory,
                                                                    const std::string& name) {
  PELO_FAULT_CHECK(EnvCall::OpenDirectoryAt, handlePath(directory, name));
  return target().openDirectoryAt(directory, name);
}
Result<void, platform::OsError> FaultEnv::createDirectoryAt(const platform::File& directory,
                                                            const std::string& name) {
  PELO_FAULT_CHECK(EnvCall::CreateDirectoryAt, handlePath(directory, name));
  return target().createDirectoryAt(directory, name);
}
Result<std::vector<platform::DirEntry>, platform::OsError> FaultEnv::listDirectoryAt(
    const platform::File& directory) {
  PELO_FAULT_CHECK(EnvCall::ListDirectoryAt, handlePath(directory));
  return target().listDirectoryAt(directory);
}
Result<platform::FileStatus, platform::OsError> FaultEnv::linkStatusAt(
    const platform::File& directory, const std::string& name) {
  PELO_FAULT_CHECK(EnvCall::LinkStatusAt, handlePath(directory, name));
  return target().linkStatusAt(directory, name);
}
Result<platform::File, platform::OsError> FaultEnv::openReadAt(const platform::File& directory,
                                                               const std::string& name) {
  PELO_FAULT_CHECK(EnvCall::OpenReadAt, handlePath(directory, name));
  return target().openReadAt(directory, name);
}
Result<platform::File, platform::OsError> FaultEnv::createExclusiveAt(
    const platform::File& directory, const std::string& name) {
  // The path is built once, before the hook can run, so the fault check and maybeBreak judge the
  // same string.
  std::string path = handlePath(directory, name);
  PELO_FAULT_CHECK(EnvCall::CreateExclusiveAt, path);
  return maybeBreak(target().createExclusiveAt(directory, name), path);
}
Result<void, platform::OsError> FaultEnv::renameAt(const platform::File& directory,
                                                   const std::string& from, const std::string& to) {
  // Both names lie in the one directory, but only the old one is matched, as in rename.
  PELO_FAULT_CHECK(EnvCall::RenameAt, handlePath(directory, from));
  return target().renameAt(directory, from, to);
}
Result<void, platform::OsError> FaultEnv::removeFileAt(const platform::File& directory,
                                                       const std::string& name) {
  PELO_FAULT_CHECK(EnvCall::RemoveFileAt, handlePath(directory, name));
  return target().removeFileAt(directory, name);
}
Result<void, platform::OsError> FaultEnv::touchAt(const platform::File& directory,
                                                  const std::string& name) {
  PELO_FAULT_CHECK(EnvCall::TouchAt, handlePath(directory, name));
  return target().touchAt(directory, name);
}
Result<void, platform::OsError> FaultEnv::syncOpenDirectory(const platform::File& directory) {
  PELO_FAULT_CHECK(EnvCall::SyncOpenDirectory, handlePath(directory));
  return target().syncOpenDirectory(directory);
}

#undef PELO_FAULT_CHECK

// A pinned clock stands still: it returns the same value on each call and does not move on with
// sleeps, whether real or skipped.
uint64_t FaultEnv::wallClock100ns() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (wallClock_) return *wallClock_;
  }
  return target().wallClock100ns();
}

// The sleep is recorded before it begins, so another thread can see in sleeps() that one is under
// way. The mutex is released before the real sleep; otherwise other users of this Env would wait
// for it to finish.
void FaultEnv::sleepForMs(uint64_t ms) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    sleeps_.push_back(ms);
    if (instantSleep_) return;
  }
  target().sleepForMs(ms);
}

// Names are compared exactly, including case. An entry holding nullopt is returned as it is, so
// the variable looks unset even when the real environment has it.
std::optional<std::string> FaultEnv::getEnv(const char* name) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& [n, v] : envVars_) {
      if (n == name) return v;
    }
  }
  return target().getEnv(name);
}

}  // namespace pelo::testing
