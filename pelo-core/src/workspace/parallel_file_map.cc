#include "workspace/parallel_file_map.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace pelo::workspace {

uint32_t resolveThreadCount(std::optional<uint64_t> requested, uint32_t processorCount,
                            uint32_t defaultCap) {
  if (requested.has_value()) {
    if (*requested == 0) return 1;
    return static_cast<uint32_t>(std::min<uint64_t>(*requested, MAX_REQUESTED_THREADS));
  }
  if (processorCount == 0) return UNKNOWN_PROCESSOR_THREADS;
  return std::min(processorCount, defaultCap);
}

void runOnWorkers(size_t count, uint32_t workers, const std::function<void(size_t)>& perIndex,
                  const std::atomic<bool>* stop) {
  runOnNumberedWorkers(
      count, workers, [&](uint32_t, size_t i) { perIndex(i); }, stop);
}

void runOnNumberedWorkers(size_t count, uint32_t workers,
                          const std::function<void(uint32_t worker, size_t index)>& perIndex,
                          const std::atomic<bool>* stop) {
  std::atomic<size_t> next{0};
  auto work = [&](uint32_t worker) {
    for (;;) {
      if (stop != nullptr && stop->load(std::memory_order_relaxed)) return;
      size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      perIndex(worker, i);
    }
  };
  // Built with -fno-exceptions: a thread that cannot start, or a worker that
  // throws or crashes, terminates the process, so no partial result escapes.
  std::vector<std::thread> pool;
  pool.reserve(workers);
  for (uint32_t t = 0; t < workers; ++t)
    pool.emplace_back(work, t);
  for (std::thread& t : pool)
    t.join();
}

JsonArray ParallelFileMap::run(const std::vector<std::string>& files, uint32_t threadSetting,
                               const PerFile& perFile) {
  JsonArray slots(files.size());
  // Each slot is written by the one worker that claimed its index and read
  // only after every worker has been joined, which orders the writes before
  // the reads; the slots need no lock of their own.
  uint32_t workers =
      static_cast<uint32_t>(std::max<size_t>(1, std::min<size_t>(threadSetting, files.size())));
  runOnWorkers(files.size(), workers, [&](size_t i) { slots[i] = perFile(files[i]); });
  return slots;
}

}  // namespace pelo::workspace
