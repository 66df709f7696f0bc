// Test helpers for discovery: a fake git (an executable script named git in a
// directory of its own, meant to go first on PATH), the real git for building
// repositories, and process checks (zombies, stray processes, descriptors).
// Shared by the discover unit tests and the end-to-end tests; one thread.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "support/file_text.h"
#include "support/temp_workspace.h"

namespace pelo::discover::testing {

using pelo::testing::fileText;

// Writes `dir`/git: "#!/bin/sh", then `body`, executable.
inline void writeFakeGit(const std::string& dir, const std::string& body) {
  ::mkdir(dir.c_str(), 0755);
  std::string path = dir + "/git";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n" << body << "\n";
  }
  ::chmod(path.c_str(), 0755);
}

// The directory on PATH that holds an executable `program`, if any.
inline std::optional<std::string> directoryOnPath(const char* program) {
  const char* path = std::getenv("PATH");
  std::string rest = path != nullptr ? path : "";
  size_t start = 0;
  while (start <= rest.size()) {
    size_t colon = rest.find(':', start);
    if (colon == std::string::npos) colon = rest.size();
    std::string dir = rest.substr(start, colon - start);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return dir;
    start = colon + 1;
  }
  return std::nullopt;
}

inline bool haveRealGit() {
  return directoryOnPath("git").has_value();
}

// Runs the real git with `args` (already quoted for the shell) in `dir`;
// returns its exit status. Test set-up only.
inline int runRealGit(const std::string& dir, const std::string& args) {
  std::string command =
      "git -C '" + dir +
      "' -c user.name=t -c user.email=t@example.invalid -c commit.gpgsign=false " + args +
      " >/dev/null 2>&1";
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Makes the workspace root a repository and commits everything in it.
inline bool commitAll(const pelo::testing::TempWorkspace& ws) {
  return runRealGit(ws.root(), "init -q") == 0 && runRealGit(ws.root(), "add -A") == 0 &&
         runRealGit(ws.root(), "commit -q -m initial") == 0;
}

// True when this process has no child left, running or unreaped.
inline bool noChildProcesses() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// True when process `pid` has ended (gone, or a zombie waiting for its parent).
inline bool processEnded(pid_t pid) {
  std::string stat = fileText("/proc/" + std::to_string(pid) + "/stat");
  if (stat == pelo::testing::ABSENT_TEXT) return true;
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// Whether `pid` ends within `patienceMs`. A killed process of which nobody
// waits is gone only once it has run again to act on the signal, which on a
// loaded machine can take a moment after kill() returned.
inline bool processEndsWithin(pid_t pid, int patienceMs) {
  for (int waited = 0; !processEnded(pid); waited += 10) {
    if (waited >= patienceMs) return false;
    ::usleep(10'000);
  }
  return true;
}

inline int openDescriptorCount() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (struct dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

// Puts a directory first on this process's PATH (or makes it the whole PATH)
// for the lifetime of the object: unit tests spawn through the process's own
// search path.
class ScopedPathPrefix {
 public:
  explicit ScopedPathPrefix(const std::string& dir, bool only = false) {
    const char* old = std::getenv("PATH");
    if (old != nullptr) old_ = old;
    std::string value = old_.has_value() && !only ? dir + ":" + *old_ : dir;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPathPrefix() {
    if (old_.has_value()) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  ScopedPathPrefix(const ScopedPathPrefix&) = delete;
  ScopedPathPrefix& operator=(const ScopedPathPrefix&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace pelo::discover::testing
