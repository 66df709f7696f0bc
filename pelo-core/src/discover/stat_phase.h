// The stat-and-hash phase of discovery: a pool of workers visits every
// candidate, keeps the regular files inside the workspace with their size,
// modification time and optional digest, and stops everything once the
// deadline is exhausted. Called on the request thread; the workers it starts
// are joined before it returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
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

// mtimeMs of a status: whole milliseconds since 1970, -1 before it.
int64_t mtimeMsOf(const platform::FileStatus& status);

// The surviving candidates in candidate order. A candidate is dropped silently
// when its status fails, when it is not a regular file after following links
// (a directory, but also a FIFO, socket or device, which a digest would block
// on or read forever), when its final path cannot be resolved, or when that
// path is not strictly inside the root. Fails, discarding everything, when a
// worker finds the deadline exhausted before a candidate; the paths are moved
// out of `candidates` either way.
Result<std::vector<DiscoveredFile>, DiscoverPhase> statAndHash(
    platform::Env& env, std::vector<std::string> candidates, const workspace::WorkspaceRoot& root,
    const StatOptions& options, const Deadline& deadline);

}  // namespace pelo::discover
