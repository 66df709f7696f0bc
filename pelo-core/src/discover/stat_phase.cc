#include "discover/stat_phase.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "workspace/file_digest.h"
#include "workspace/final_path.h"

namespace pelo::discover {

namespace {

// Everything the workers share; the rest of the request is read-only.
struct SharedState {
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex slotsMutex;
  std::vector<std::optional<DiscoveredFile>> slots;  // guarded by slotsMutex
};

// The entry of one candidate, or nothing when it is dropped. Moves the path
// out of `candidate` only when it is kept.
std::optional<DiscoveredFile> visit(platform::Env& env, const workspace::WorkspaceRoot& root,
                                    const StatOptions& options, std::string& candidate) {
  std::string joined = workspace::joinToRoot(root.root, candidate);
  // The link status first: for the usual file that is no link it is also the
  // status behind links, and it tells the final-path resolution that only the
  // directory part needs resolving.
  Result<platform::FileStatus, platform::OsError> own = env.linkStatus(joined);
  if (!own.ok()) return std::nullopt;
  bool isLink = own->kind == platform::FileKind::Symlink;
  platform::FileStatus status = own.value();
  if (isLink) {
    Result<platform::FileStatus, platform::OsError> target = env.status(joined);
    if (!target.ok()) return std::nullopt;
    status = target.value();
  }
  // Only regular files: a FIFO named like a test file would block the digest
  // (or a device feed it forever), far past any deadline.
  if (status.kind != platform::FileKind::Regular) return std::nullopt;
  Result<std::string, platform::OsError> finalPath =
      workspace::resolveFinalPath(env, root, candidate, joined, isLink);
  if (!finalPath.ok() || !workspace::isInsideRoot(finalPath.value(), root)) return std::nullopt;

  DiscoveredFile file;
  file.mtimeMs = mtimeMsOf(status);
  file.sizeBytes = status.sizeBytes;
  if (options.hash && status.sizeBytes <= options.maxHashBytes) {
    file.sha256 = workspace::digestFile(env, joined);
  }
  file.path = std::move(candidate);
  return file;
}

void runWorker(platform::Env& env, std::vector<std::string>& candidates,
               const workspace::WorkspaceRoot& root, const StatOptions& options,
               const Deadline& deadline, SharedState& shared) {
  std::vector<std::pair<size_t, DiscoveredFile>> found;
  for (;;) {
    size_t i = shared.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= candidates.size()) break;
    if (deadline.exhausted()) {
      shared.stop.store(true, std::memory_order_relaxed);
      break;
    }
    // Each index is claimed by exactly one worker, so its candidate is ours.
    std::optional<DiscoveredFile> file = visit(env, root, options, candidates[i]);
    if (file.has_value()) found.emplace_back(i, std::move(*file));
    if (shared.stop.load(std::memory_order_relaxed)) break;
  }
  std::lock_guard<std::mutex> lock(shared.slotsMutex);
  for (auto& [index, file] : found) shared.slots[index] = std::move(file);
}

}  // namespace

uint32_t resolveDiscoverThreads(std::optional<uint64_t> threads, uint32_t processorCount) {
  if (threads.has_value()) {
    if (*threads == 0) return 1;
    return static_cast<uint32_t>(std::min<uint64_t>(*threads, MAX_DISCOVER_THREADS));
  }
  if (processorCount == 0) return 4;
  return std::min(processorCount, MAX_DISCOVER_THREADS);
}

int64_t mtimeMsOf(const platform::FileStatus& status) {
  if (status.mtime100ns < 0) return -1;
  return status.mtime100ns / 10'000;
}

Result<std::vector<DiscoveredFile>, DiscoverPhase> statAndHash(
    platform::Env& env, std::vector<std::string> candidates, const workspace::WorkspaceRoot& root,
    const StatOptions& options, const Deadline& deadline) {
  SharedState shared;
  shared.slots.resize(candidates.size());
  size_t workers = std::max<size_t>(1, std::min<size_t>(options.threads, candidates.size()));
  // The request thread is the last worker rather than a waiting bystander.
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  for (size_t w = 1; w < workers; ++w) {
    threads.emplace_back(runWorker, std::ref(env), std::ref(candidates), std::cref(root),
                         std::cref(options), std::cref(deadline), std::ref(shared));
  }
  runWorker(env, candidates, root, options, deadline, shared);
  for (std::thread& t : threads) t.join();

  if (shared.stop.load(std::memory_order_relaxed)) return fail(DiscoverPhase::StatHash);
  std::vector<DiscoveredFile> files;
  for (std::optional<DiscoveredFile>& slot : shared.slots) {
    if (slot.has_value()) files.push_back(std::move(*slot));
  }
  return files;
}

}  // namespace pelo::discover
