// ParallelFileMap: the per-request fan-out of grep, hash and strip. Workers
// claim files one at a time from a shared counter and store each entry in the
// slot of its input position; all workers are joined before run() returns.
// Called from the main thread; the per-file function runs on the workers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace pelo::workspace {

inline constexpr uint32_t MAX_REQUESTED_THREADS = 16;
inline constexpr uint32_t MAX_DEFAULT_THREADS = 8;
inline constexpr uint32_t UNKNOWN_PROCESSOR_THREADS = 4;

// The thread setting: a requested count t gives 1 for 0, else min(t, 16);
// without a request, the processor count p gives 4 when p is 0 (unknown),
// else min(p, defaultCap).
uint32_t resolveThreadCount(std::optional<uint64_t> requested, uint32_t processorCount,
                            uint32_t defaultCap = MAX_DEFAULT_THREADS);

// Calls perIndex(i) once for every i below `count`, on `workers` threads
// (started whatever the count) that claim indexes one at a time from a shared
// counter. With `stop`, a worker reads it before every claim and ends once it
// is set, so at most one more index per worker runs after it is set. Returns
// after every worker has ended. A worker that cannot start, or that fails
// abnormally, ends the process.
void runOnWorkers(size_t count, uint32_t workers, const std::function<void(size_t)>& perIndex,
                  const std::atomic<bool>* stop = nullptr);
// The same, telling perIndex which worker (0 to workers - 1) runs it, for
// state that each worker keeps to itself across its indexes.
void runOnNumberedWorkers(size_t count, uint32_t workers,
                          const std::function<void(uint32_t worker, size_t index)>& perIndex,
                          const std::atomic<bool>* stop = nullptr);

class ParallelFileMap {
 public:
  // Computes one entry for one path. Must not fail: per-file problems are
  // part of the entry. Called concurrently from several workers.
  using PerFile = std::function<JsonValue(const std::string& relPath)>;

  // The entries of `files` in input order, computed on min(threadSetting,
  // files.size()) workers, at least one. Returns only after every worker has
  // ended. A worker that cannot start, or that fails abnormally, ends the
  // process (no partial result is ever returned).
  static JsonArray run(const std::vector<std::string>& files, uint32_t threadSetting,
                       const PerFile& perFile);
};

}  // namespace pelo::workspace
