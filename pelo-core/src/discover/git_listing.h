// The git file listings of discovery: "git ls-files -z" run as a child process
// under the request's deadline, and parseGitPaths for its NUL-separated
// output. Called on the request thread; each listing starts at most one child
// and one reader thread, and neither outlives it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "discover/deadline.h"
#include "platform/env.h"

namespace pelo::discover {

// The child is asked whether it has exited this often.
inline constexpr uint64_t GIT_POLL_INTERVAL_MS = 2;

// Arguments after the program name "git".
inline constexpr std::array<std::string_view, 2> TRACKED_LISTING_ARGS = {"ls-files", "-z"};
inline constexpr std::array<std::string_view, 4> UNTRACKED_LISTING_ARGS = {
    "ls-files", "-z", "--others", "--exclude-standard"};

// Why a listing produced nothing. Callers treat every kind alike (discovery
// falls back to its walk); the kinds exist for tests.
enum class GitListingFailure : uint8_t {
  NoTimeLeft,   // the deadline was exhausted before the child could start
  NotStarted,   // the program could not be started (not on the search path, ...)
  PollFailed,   // asking whether the child had exited failed
  TimedOut,     // the child or its output outlived the deadline and was terminated
  ReadFailed,   // reading the child's output failed
  NonZeroExit,  // the child exited with a code other than 0 (not a working tree, ...)
};

class OutputReader;

// One listing under way: the constructor starts "git" (found in the absolute
// directories of the search path, never through a shell) with `args`, in the
// working directory `root` exactly as given, with standard input and error on
// the null device, without the variables that would point it at another
// repository, work tree, index or object store (GIT_DIR, GIT_WORK_TREE, ...),
// and a thread that drains its output. wait() returns everything it wrote to
// standard output, as runGitListing below describes. Destroying a listing
// that is still running (not waited for, or given up) kills the child with
// its process group and reaps it, and joins the thread. `env` and `deadline`
// must outlive the listing.
class GitListing {
 public:
  GitListing(platform::Env& env, const std::string& root, std::span<const std::string_view> args,
             const Deadline& deadline);
  GitListing(const GitListing&) = delete;
  GitListing& operator=(const GitListing&) = delete;
  ~GitListing();
  // At most once.
  Result<std::string, GitListingFailure> wait();

 private:
  platform::Env& env_;
  const Deadline& deadline_;
  std::optional<GitListingFailure> startFailure_;
  platform::Child child_;
  // After the child, so that it is stopped and joined before the child's
  // destructor kills and reaps the child and closes the pipe it reads.
  std::unique_ptr<OutputReader> reader_;
};

// Runs "git" as GitListing starts it (the absolute directories of the search
// path, no shell, the working directory `root` exactly as given, null
// standard input and error, no GIT_DIR and the like); returns everything it
// wrote to standard output. A child still running when `deadline` is
// exhausted is terminated together with its process group and reaped; the
// call then returns within about one poll interval. Every process, thread
// and descriptor it made is released before it returns.
Result<std::string, GitListingFailure> runGitListing(platform::Env& env, const std::string& root,
                                                     std::span<const std::string_view> args,
                                                     const Deadline& deadline);

// The paths of a "-z" listing in output order: `bytes` split at every NUL (a
// last piece without one counts too), empty pieces and pieces that are not
// valid UTF-8 dropped. The views point into `bytes`.
std::vector<std::string_view> parseGitPaths(std::string_view bytes);

}  // namespace pelo::discover
