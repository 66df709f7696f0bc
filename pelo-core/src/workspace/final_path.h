// Final-path resolution for files under a WorkspaceRoot without re-walking
// every component for every file: each directory is resolved once per request
// and cached, and a file costs one lookup plus, only when the file itself is
// a symbolic link, a full resolution. Thread-safe: the workers of one request
// share one DirectoryCache (held by the WorkspaceRoot).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"
#include "platform/env.h"
#include "workspace/root.h"

namespace pelo::workspace {

class DirectoryCache {
 public:
  explicit DirectoryCache(std::string canonicalRoot) : canonicalRoot_(std::move(canonicalRoot)) {}
  DirectoryCache(const DirectoryCache&) = delete;
  DirectoryCache& operator=(const DirectoryCache&) = delete;

  // The final path of the directory `relDir` (a prefix of a RelPath, "" for
  // the root itself) below `root`. Fails with the system's error when a
  // component is missing, unreadable or not a directory. Only successes are
  // remembered.
  Result<std::string, platform::OsError> resolve(platform::Env& env, std::string_view root,
                                                 std::string_view relDir);

 private:
  std::string canonicalRoot_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::string> resolved_;  // guarded by mutex_
};

// The final absolute path of `joined` (joinPath of the root and `relPath`),
// the same answer Env::finalPath gives for it. `isLink` tells whether the
// joined path's own last component is a symbolic link (from its link status);
// only then, or for a last component that is empty, "." or "..", is the
// whole path resolved by the platform. Fails with the system's error.
Result<std::string, platform::OsError> resolveFinalPath(platform::Env& env,
                                                        const WorkspaceRoot& root,
                                                        std::string_view relPath,
                                                        const std::string& joined, bool isLink);

}  // namespace pelo::workspace
