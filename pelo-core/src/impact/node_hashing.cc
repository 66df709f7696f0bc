#include "impact/node_hashing.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "workspace/file_digest.h"
#include "workspace/final_path.h"
#include "workspace/parallel_file_map.h"
#include "workspace/path_admission.h"

namespace pelo::impact {

using Kind = NodeHashOutcome::Kind;

uint32_t hashWorkerCount(uint32_t processorCount) {
  if (processorCount == 0) return UNKNOWN_PROCESSOR_HASH_WORKERS;
  return std::min(processorCount, MAX_HASH_WORKERS);
}

namespace {

// Impact's words for the admission outcomes. A path that cannot be a node's
// file now (nothing there, or no regular file) is Absent: its old digest, if
// any, counts as deleted. A path that may name a file but that must not or
// cannot be read (invalid, outside the root, failing to open) is Unreadable,
// which makes the answer uncertain instead of claiming a deletion.
Kind nodeKind(workspace::Admit outcome) {
  switch (outcome) {
    case workspace::Admit::Admitted:
      return Kind::Digest;
    case workspace::Admit::Missing:
    case workspace::Admit::StatusFailed:
    case workspace::Admit::NotFile:
    case workspace::Admit::ResolveFailed:
      return Kind::Absent;
    case workspace::Admit::InvalidPath:
    case workspace::Admit::NotFileOutside:
    case workspace::Admit::Outside:
    case workspace::Admit::TooLarge:  // no cap is set; listed for completeness
    case workspace::Admit::OpenFailed:
      break;
  }
  return Kind::Unreadable;
}

}  // namespace

NodeHashOutcome hashNode(platform::Env& env, const workspace::WorkspaceRoot& root,
                         std::string_view relPath, const std::atomic<bool>* cancel) {
  // Nearly every node is opened in one step below the root handle; a link
  // anywhere, a missing file or a refusal takes the checks one by one.
  workspace::OpenedFile opened = workspace::openWorkspaceFile(env, root, relPath, UINT64_MAX);
  Kind kind = nodeKind(opened.outcome);
  if (kind != Kind::Digest) return {kind, {}, std::nullopt, false};
  workspace::DigestLimits limits;
  limits.sizeHint = opened.status->sizeBytes;
  // A cancel takes effect inside a large file too, not only between files.
  if (cancel != nullptr) limits.stop = [cancel] { return cancel->load(std::memory_order_relaxed); };
  Result<std::string, workspace::DigestError> digest =
      workspace::digestOpenFile(opened.file, limits);
  if (!digest.ok()) return {Kind::Unreadable, {}, std::nullopt, false};
  return {Kind::Digest, std::move(digest).value(), store::FileStamp::of(*opened.status), false};
}

namespace {

// The directories of the last path one worker looked up, each opened inside
// the one before it, from the root handle down, without following a link:
// a file found in the last one lies strictly below the root through real
// directories only, as a one-step open below the root handle would find it.
// Paths come sorted, so a worker's next path nearly always shares them.
class DirectoryChain {
 public:
  // The directory holding the last component of `relPath`; nullptr when a
  // component is not a real directory (a link, missing, not permitted, "."
  // or empty), and the path is then hashed as without a cache.
  const platform::File* parentOf(platform::Env& env, const platform::File& root,
                                 std::string_view relPath) {
    size_t level = 0;
    size_t start = 0;
    for (size_t slash; (slash = relPath.find('/', start)) != std::string_view::npos;
         start = slash + 1, ++level) {
      std::string_view name = relPath.substr(start, slash - start);
      if (level < open_.size() && open_[level].first == name) continue;
      open_.resize(level);
      const platform::File& parent = level == 0 ? root : open_[level - 1].second;
      Result<platform::File, platform::OsError> dir =
          env.openDirectoryAt(parent, std::string(name));
      if (!dir.ok()) return nullptr;
      open_.emplace_back(std::string(name), std::move(dir).value());
    }
    open_.resize(level);
    return level == 0 ? &root : &open_.back().second;
  }

 private:
  std::vector<std::pair<std::string, platform::File>> open_;
};

std::string hexOf(std::string_view raw) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex(2 * raw.size(), '\0');
  for (size_t i = 0; i < raw.size(); ++i) {
    auto byte = static_cast<unsigned char>(raw[i]);
    hex[2 * i] = DIGITS[byte >> 4];
    hex[2 * i + 1] = DIGITS[byte & 15];
  }
  return hex;
}

// Whether the file of `relPath`, asked for its status without being opened,
// proves the cached entry's digest still holds.
bool entryHolds(platform::Env& env, const platform::File& root, DirectoryChain& chain,
                std::string_view relPath, const store::CachedDigest& entry, int64_t recordedAtNs) {
  if (!workspace::isValidRelPath(relPath) || !store::isSettled(entry.stamp, recordedAtNs)) {
    return false;
  }
  const platform::File* parent = chain.parentOf(env, root, relPath);
  if (parent == nullptr) return false;
  size_t slash = relPath.rfind('/');
  std::string name(slash == std::string_view::npos ? relPath : relPath.substr(slash + 1));
  // The entry's own status, never a link's target: a link takes the checks
  // of an uncached path.
  Result<platform::FileStatus, platform::OsError> status = env.linkStatusAt(*parent, name);
  if (!status.ok() || status->kind != platform::FileKind::Regular) return false;
  return store::FileStamp::of(status.value()) == entry.stamp;
}

NodeHashOutcome reusedOutcome(const store::CachedDigest& entry) {
  return NodeHashOutcome{Kind::Digest, hexOf(entry.digest), entry.stamp, true};
}

// The directory cached digests are looked up from: the root's own handle, or
// where the system keeps none for opening files below it (Windows), the
// canonical directory opened without following a link, kept only when it
// proves to be that directory. nullptr when neither holds: every path is
// then hashed.
std::shared_ptr<const platform::File> cacheLookupBase(platform::Env& env,
                                                      const workspace::WorkspaceRoot& root) {
  if (root.handle != nullptr) return root.handle;
  Result<platform::File, platform::OsError> dir = env.openDirectoryNoFollow(root.canonical);
  if (!dir.ok()) return nullptr;
  Result<std::string, platform::OsError> path = dir->finalPath();
  if (!path.ok() || path.value() != root.canonical) return nullptr;
  return std::make_shared<const platform::File>(std::move(dir).value());
}

}  // namespace

void CacheCheck::run(platform::Env& env, const workspace::WorkspaceRoot& root,
                     const store::DigestCache& cache, std::stop_token stop) {
  const std::vector<store::CachedDigest>& entries = cache.entries();
  if (entries.empty()) return;
  std::shared_ptr<const platform::File> base = cacheLookupBase(env, root);
  if (base == nullptr) return;
  unchanged_.assign(entries.size(), 0);
  DirectoryChain chain;
  for (const store::CachedDigest& entry : entries) {
    if (stop.stop_requested()) return;
    unchanged_[checked_] =
        entryHolds(env, *base, chain, entry.path, entry, cache.recordedAtNs()) ? 1 : 0;
    ++checked_;
  }
}

std::optional<std::vector<NodeHashOutcome>> hashNodes(
    platform::Env& env, const workspace::WorkspaceRoot& resolved,
    std::span<const std::string_view> paths, const protocol::OperationContext& context,
    uint32_t workerCount, const store::DigestCache* cache, const CacheCheck* checked) {
  JsonObject event;
  event.set("phase", "hash");
  event.set("total", paths.size());
  event.set("type", "progress");
  context.progress.emit(event);

  // Paths are joined to the canonical root, and each directory below it is
  // resolved once for all workers.
  workspace::WorkspaceRoot root;
  root.root = resolved.canonical;
  root.canonical = resolved.canonical;
  root.directories = std::make_shared<workspace::DirectoryCache>(resolved.canonical);
  root.handle = resolved.handle;

  // Each slot is written by the one worker that claimed its index and read
  // only after every worker has been joined, which orders the writes before
  // the reads; no lock is needed.
  std::vector<NodeHashOutcome> outcomes(paths.size());
  std::vector<uint32_t> cached;
  std::shared_ptr<const platform::File> lookupBase;
  if (cache != nullptr && !cache->entries().empty()) lookupBase = cacheLookupBase(env, root);
  if (lookupBase != nullptr) cached = cache->indexesOf(paths);
  std::vector<DirectoryChain> chains(workerCount);
  workspace::runOnNumberedWorkers(
      paths.size(), workerCount,
      [&](uint32_t worker, size_t i) {
        if (!cached.empty() && cached[i] != store::DigestCache::NO_ENTRY) {
          const uint32_t entry = cached[i];
          const bool holds = checked != nullptr && entry < checked->checked()
                                 ? checked->unchanged(entry)
                                 : entryHolds(env, *lookupBase, chains[worker], paths[i],
                                              cache->entries()[entry], cache->recordedAtNs());
          if (holds) {
            outcomes[i] = reusedOutcome(cache->entries()[entry]);
            return;
          }
        }
        outcomes[i] = hashNode(env, root, paths[i], &context.cancel);
      },
      &context.cancel);
  if (context.cancelled()) return std::nullopt;
  return outcomes;
}

}  // namespace pelo::impact
