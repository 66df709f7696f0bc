#include "discover/stat_phase.h"

#include <algorithm>

#include "workspace/file_digest.h"
#include "workspace/final_path.h"
#include "workspace/parallel_file_map.h"

namespace pelo::discover {

namespace {

// Room for a worker's first finds, so that its list is not copied while it
// is small.
constexpr size_t FOUND_RESERVE = 1024;

// The entry of one candidate, or nothing when it is dropped. Moves the path
// out of `candidate` only when it is kept.
std::optional<DiscoveredFile> visit(platform::Env& env, const workspace::WorkspaceRoot& root,
                                    const StatOptions& options, std::string& candidate) {
  // Reused from file to file: an allocation per candidate shows at 100,000 files.
  thread_local std::string joined;
  joined = root.root;
  if (joined.empty() || joined.back() != '/') joined.push_back('/');
  joined.append(candidate);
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
  file.mtimeMs = status.mtimeMs();
  file.sizeBytes = status.sizeBytes;
  if (options.hash && status.sizeBytes <= options.maxHashBytes) {
    file.sha256 = workspace::digestFile(env, joined);
  }
  file.path = std::move(candidate);
  return file;
}

}  // namespace

uint32_t resolveDiscoverThreads(std::optional<uint64_t> threads, uint32_t processorCount) {
  return workspace::resolveThreadCount(threads, processorCount, MAX_DISCOVER_THREADS);
}

StatPhase::StatPhase(platform::Env& env, const workspace::WorkspaceRoot& root,
                     const StatOptions& options, const Deadline& deadline)
    : env_(env), root_(root), options_(options), deadline_(deadline) {}

StatPhase::~StatPhase() {
  stop();
  for (std::thread& t : workers_)
    t.join();
}

void StatPhase::add(std::vector<std::string> batch) {
  size_t queued;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::string& c : batch)
      candidates_.push_back(std::move(c));
    queued = candidates_.size();
  }
  more_.notify_all();
  while (workers_.size() < options_.threads && workers_.size() < queued) {
    workers_.emplace_back(&StatPhase::work, this);
  }
}

void StatPhase::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    closed_ = true;
  }
  more_.notify_all();
}

bool StatPhase::claim(size_t& index, std::string*& candidate) {
  std::unique_lock<std::mutex> lock(mutex_);
  more_.wait(lock, [&] { return stopping_ || closed_ || next_ < candidates_.size(); });
  if (stopping_ || next_ >= candidates_.size()) return false;
  index = next_++;
  // A deque keeps its elements in place as it grows, and this index is ours
  // alone from now on.
  candidate = &candidates_[index];
  return true;
}

void StatPhase::work() {
  std::vector<std::pair<size_t, DiscoveredFile>> found;
  found.reserve(FOUND_RESERVE);
  size_t index = 0;
  std::string* candidate = nullptr;
  while (claim(index, candidate)) {
    if (deadline_.exhausted()) {
      deadlineHit_.store(true, std::memory_order_relaxed);
      stop();
      break;
    }
    std::optional<DiscoveredFile> file = visit(env_, root_, options_, *candidate);
    if (file.has_value()) found.emplace_back(index, std::move(*file));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  found_.push_back(std::move(found));
}

Result<std::vector<DiscoveredFile>, DiscoverPhase> StatPhase::finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  more_.notify_all();
  for (std::thread& t : workers_)
    t.join();
  workers_.clear();
  if (deadlineHit_.load(std::memory_order_relaxed)) return fail(DiscoverPhase::StatHash);
  // Workers are joined, so their lists need no lock any more. Each list is in
  // claim order, which is candidate order: merging them restores the order of
  // all candidates without a slot for every candidate.
  size_t total = 0;
  for (const auto& list : found_)
    total += list.size();
  std::vector<DiscoveredFile> files;
  files.reserve(total);
  std::vector<size_t> heads(found_.size(), 0);
  while (files.size() < total) {
    size_t best = found_.size();
    for (size_t w = 0; w < found_.size(); ++w) {
      if (heads[w] == found_[w].size()) continue;
      if (best == found_.size() || found_[w][heads[w]].first < found_[best][heads[best]].first) {
        best = w;
      }
    }
    files.push_back(std::move(found_[best][heads[best]++].second));
  }
  found_.clear();
  return files;
}

Result<std::vector<DiscoveredFile>, DiscoverPhase> statAndHash(platform::Env& env,
                                                               std::vector<std::string> candidates,
                                                               const workspace::WorkspaceRoot& root,
                                                               const StatOptions& options,
                                                               const Deadline& deadline) {
  StatPhase phase(env, root, options, deadline);
  phase.add(std::move(candidates));
  return phase.finish();
}

}  // namespace pelo::discover
