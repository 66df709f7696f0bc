#include "discover/git_listing.h"

#include <atomic>
#include <optional>
#include <thread>

#include "base/utf8.h"

namespace pelo::discover {

namespace {

// How long the reader waits for output before it looks at its stop flag
// again; bounds how long abandoning a reader takes.
constexpr uint32_t READER_WAIT_MS = 10;
constexpr size_t READ_CHUNK_BYTES = 65536;

// The variables that point git at a repository, work tree, index or object
// store other than the one that holds the root. A runner started from a git
// hook inherits them from the git that runs the hook; passed on, they would
// make the listing describe that repository instead of the workspace.
constexpr std::array<std::string_view, 6> GIT_LOCATION_VARIABLES = {
    "GIT_DIR",        "GIT_WORK_TREE",
    "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
    "GIT_COMMON_DIR", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
};

}  // namespace

// Drains a child's standard output on a thread of its own, so the child never
// blocks on a full pipe while the request thread polls it. The pipe belongs
// to the Child and must outlive this object; the destructor stops and joins.
class OutputReader {
 public:
  explicit OutputReader(platform::File& pipe) : pipe_(pipe), thread_([this] { run(); }) {}
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;
  ~OutputReader() { stop(); }

  // True once the reader has seen the end of the output or failed.
  bool finished() const { return finished_.load(std::memory_order_acquire); }
  // Stops reading (within READER_WAIT_MS, even if something still holds the
  // pipe open) and joins the thread.
  void stop() {
    stopRequested_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
  }
  // After stop(): the bytes read, or false when a read failed.
  bool failed() const { return failed_; }
  std::string takeBytes() { return std::move(bytes_); }

 private:
  void run() {
    char buffer[READ_CHUNK_BYTES];
    while (!stopRequested_.load(std::memory_order_relaxed)) {
      Result<bool, platform::OsError> ready = pipe_.waitReadable(READER_WAIT_MS);
      if (!ready.ok()) {
        failed_ = true;
        break;
      }
      if (!ready.value()) continue;
      Result<size_t, platform::OsError> n = pipe_.read(buffer, sizeof buffer);
      if (!n.ok()) {
        failed_ = true;
        break;
      }
      if (n.value() == 0) break;
      bytes_.append(buffer, n.value());
    }
    finished_.store(true, std::memory_order_release);
  }

  platform::File& pipe_;
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> finished_{false};
  // Owned by the reader thread until it is joined.
  std::string bytes_;
  bool failed_ = false;
  // Last, so that everything above exists before the thread starts.
  std::thread thread_;
};

GitListing::GitListing(platform::Env& env, const std::string& root,
                       std::span<const std::string_view> args, const Deadline& deadline)
    : env_(env), deadline_(deadline) {
  if (deadline.exhausted()) {
    startFailure_ = GitListingFailure::NoTimeLeft;
    return;
  }
  platform::SpawnOptions options;
  options.program = "git";
  options.args.assign(args.begin(), args.end());
  options.workingDirectory = root;
  options.removedVariables.assign(GIT_LOCATION_VARIABLES.begin(), GIT_LOCATION_VARIABLES.end());
  Result<platform::Child, platform::OsError> spawned = env.spawn(options);
  if (!spawned.ok()) {
    startFailure_ = GitListingFailure::NotStarted;
    return;
  }
  child_ = std::move(spawned).value();
  reader_ = std::make_unique<OutputReader>(child_.output());
}

// Here, where OutputReader is complete.
GitListing::~GitListing() = default;

Result<std::string, GitListingFailure> GitListing::wait() {
  if (startFailure_) return fail(*startFailure_);
  std::optional<int> exitCode;
  for (;;) {
    exitCode = child_.pollExited();
    if (exitCode.has_value()) break;
    if (deadline_.exhausted()) {
      child_.terminate();
      return fail(GitListingFailure::TimedOut);
    }
    env_.sleepForMs(GIT_POLL_INTERVAL_MS);
  }
  // The pipe normally reaches its end as the child exits, but something the
  // child started may still hold it open; that wait stays under the deadline.
  while (!reader_->finished()) {
    if (deadline_.exhausted()) return fail(GitListingFailure::TimedOut);
    env_.sleepForMs(GIT_POLL_INTERVAL_MS);
  }
  reader_->stop();
  if (*exitCode < 0) return fail(GitListingFailure::PollFailed);
  if (reader_->failed()) return fail(GitListingFailure::ReadFailed);
  if (*exitCode != 0) return fail(GitListingFailure::NonZeroExit);
  return reader_->takeBytes();
}

Result<std::string, GitListingFailure> runGitListing(platform::Env& env, const std::string& root,
                                                     std::span<const std::string_view> args,
                                                     const Deadline& deadline) {
  GitListing listing(env, root, args, deadline);
  return listing.wait();
}

std::vector<std::string_view> parseGitPaths(std::string_view bytes) {
  std::vector<std::string_view> paths;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t nul = bytes.find('\0', start);
    if (nul == std::string_view::npos) nul = bytes.size();
    std::string_view piece = bytes.substr(start, nul - start);
    if (!piece.empty() && isValidUtf8(piece)) paths.push_back(piece);
    start = nul + 1;
  }
  return paths;
}

}  // namespace pelo::discover
