// Where POSIX systems differ: env_posix.cc calls these, and the file of the
// one system being built defines them (env_linux.cc; a second POSIX system is
// a second such file, chosen by CMake). Included by those files only, never
// above the platform layer: it brings in the system's headers.
#pragma once

#include <spawn.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "base/result.h"
#include "platform/env.h"

namespace pelo::platform::posix {

// Shared by every POSIX system; defined in env_posix.cc.
OsError osError(int err);
Failure<OsError> lastError();  // from errno
// The descriptor a File holds on POSIX.
inline int descriptor(const File& file) {
  return static_cast<int>(file.nativeHandle());
}

// Defined per system.

// The modification time of `st` in 100-ns units since 1970, negative before.
int64_t modifiedTime100ns(const struct stat& st);
// The modification and status change times of `st` in nanoseconds since 1970.
int64_t modifiedTimeNs(const struct stat& st);
int64_t changedTimeNs(const struct stat& st);
// The absolute path the system now gives the open descriptor `fd`.
Result<std::string, OsError> descriptorPath(int fd);
// A pipe whose two ends are close-on-exec from the start, so that a child
// spawned meanwhile by another thread never inherits one.
Result<void, OsError> closeOnExecPipe(int fds[2]);
// Makes the child of `actions` start in `directory`.
Result<void, OsError> addChangeDirectory(posix_spawn_file_actions_t& actions,
                                         const std::string& directory);
// Env::openDirectory and Env::openReadBeneath; fail where the system has no
// such handles.
Result<File, OsError> openDirectoryForBeneath(const std::string& path);
Result<File, OsError> openReadBeneath(const File& directory, const std::string& relPath);

}  // namespace pelo::platform::posix
