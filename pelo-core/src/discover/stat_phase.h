// The stat-and-hash phase of discovery: a pool of workers visits every
// candidate, keeps the regular files inside the workspace with their size,
// modification time and optional digest, and stops everything once the
// deadline is exhausted. Candidates may arrive while the workers run, so the
// phase overlaps enumeration. Driven from the request thread; the workers it
// starts are joined before it finishes or is destroyed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"
#include "discover/candidate_sink.h"
#include "discover/deadline.h"
#include "platform/env.h"
#include "workspace/root.h"

namespace pelo::discover {

inline constexpr uint32_t MAX_DISCOVER_THREADS = 16;

// The worker setting: `threads` 0 counts as 1 and is capped at 16; absent, the
// processor count (4 when unknown), capped at 16.
uint32_t resolveDiscoverThreads(std::optional<uint64_t> threads, uint32_t processorCount);

struct DiscoveredFile {
  std::string path;  // the candidate, unchanged
  // Whole milliseconds since 1970-01-01 (truncated); -1 for any time before.
  int64_t mtimeMs = 0;
  uint64_t sizeBytes = 0;
  std::optional<std::string> sha256;  // a FileDigest, when computed
};

struct StatOptions {
  bool hash = true;
  uint64_t maxHashBytes = 0;  // larger files are not hashed
  uint32_t threads = 1;       // the worker setting
};

// The stat phase as enumeration feeds it. Every candidate is visited by one
// worker; one is dropped silently when its status fails, when it is not a
// regular file after following links (a directory, but also a FIFO, socket or
// device, which a digest would block on or read forever), when its final path
// cannot be resolved, or when that path is not strictly inside the root.
class StatPhase final : public CandidateSink {
 public:
  StatPhase(platform::Env& env, const workspace::WorkspaceRoot& root, const StatOptions& options,
            const Deadline& deadline);
  // Stops the workers (each after its current candidate) and joins them.
  ~StatPhase() override;
  StatPhase(const StatPhase&) = delete;
  StatPhase& operator=(const StatPhase&) = delete;

  // Queues candidates and starts workers while there are fewer than the
  // setting and than the candidates queued.
  void add(std::vector<std::string> batch) override;
  // No more candidates: waits for the workers and returns the surviving
  // candidates in candidate order. Fails, discarding everything, when a worker
  // found the deadline exhausted before a candidate. Call once.
  Result<std::vector<DiscoveredFile>, DiscoverPhase> finish();

 private:
  // Claims the next candidate, waiting while more may come; false when none
  // is left or the phase stops.
  bool claim(size_t& index, std::string*& candidate);
  void stop();
  void work();

  platform::Env& env_;
  const workspace::WorkspaceRoot& root_;
  const StatOptions options_;
  const Deadline& deadline_;

  std::mutex mutex_;
  std::condition_variable more_;
  std::deque<std::string> candidates_;  // guarded by mutex_; elements never move
  size_t next_ = 0;                     // guarded by mutex_
  bool closed_ = false;                 // guarded by mutex_
  bool stopping_ = false;               // guarded by mutex_
  std::atomic<bool> deadlineHit_{false};
  // Each worker's finds, stored once when it stops; guarded by mutex_.
  std::vector<std::vector<std::pair<size_t, DiscoveredFile>>> found_;
  std::vector<std::thread> workers_;  // request thread only
};

// The whole phase over a finished candidate list.
Result<std::vector<DiscoveredFile>, DiscoverPhase> statAndHash(platform::Env& env,
                                                               std::vector<std::string> candidates,
                                                               const workspace::WorkspaceRoot& root,
                                                               const StatOptions& options,
                                                               const Deadline& deadline);

}  // namespace pelo::discover
