#include "discover/stat_phase.h"

#include <algorithm>

#include "workspace/file_digest.h"
#include "workspace/parallel_file_map.h"
#include "workspace/path_admission.h"

namespace pelo::discover {

namespace {

// Room for a worker's first finds, so that its list is not copied while it
// is small.
constexpr size_t FOUND_RESERVE = 1024;

// Discovery keeps a regular file inside the root, and lists one too large to
// hash without its digest; everything else is dropped silently.
bool keeps(workspace::Admit outcome) {
  return outcome == workspace::Admit::Admitted || outcome == workspace::Admit::TooLarge;
}

// The entry of one candidate, or nothing when it is dropped (or when the
// deadline passed during its digest, which sets `timedOut`). Moves the path
// out of `candidate` only when it is kept. The digest is taken from the
// descriptor that the admission verified, never from the path opened again,
// so a directory swapped for a link meanwhile cannot feed it outside bytes;
// it reads at most maxHashBytes and gives up between two reads once the
// deadline has passed.
std::optional<DiscoveredFile> visit(platform::Env& env, const workspace::WorkspaceRoot& root,
                                    const StatOptions& options, const Deadline& deadline,
                                    std::string& candidate, bool& timedOut) {
  // Without digests nothing is read: the checks one by one give the status.
  const workspace::OpenMode mode =
      options.hash ? workspace::OpenMode::Open : workspace::OpenMode::StatusOnly;
  workspace::OpenedFile opened =
      workspace::openWorkspaceFile(env, root, candidate, options.maxHashBytes, mode,
                                 workspace::PathRule::Listed);
  if (!keeps(opened.outcome)) return std::nullopt;

  DiscoveredFile file;
  file.mtimeMs = opened.status->mtimeMs();
  file.sizeBytes = opened.status->sizeBytes;
  if (opened.file.isOpen()) {
    workspace::DigestLimits limits;
    limits.sizeHint = opened.status->sizeBytes;
    limits.capBytes = options.maxHashBytes;
    limits.stop = [&deadline] { return deadline.exhausted(); };
    Result<std::string, workspace::DigestError> digest =
        workspace::digestOpenFile(opened.file, limits);
    // A failed read or a file that grew past the cap is listed without a
    // digest.
    if (!digest.ok() && digest.error() == workspace::DigestError::Stopped) {
      timedOut = true;
      return std::nullopt;
    }
    if (digest.ok()) file.sha256 = std::move(digest).value();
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
  bool timedOut = false;
  while (claim(index, candidate)) {
    if (!timedOut) timedOut = deadline_.exhausted();
    if (!timedOut) {
      std::optional<DiscoveredFile> file =
          visit(env_, root_, options_, deadline_, *candidate, timedOut);
      if (file.has_value()) found.emplace_back(index, std::move(*file));
    }
    if (timedOut) {
      deadlineHit_.store(true, std::memory_order_relaxed);
      stop();
      break;
    }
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
