#include "impact/node_hashing.h"

#include <algorithm>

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
  if (kind != Kind::Digest) return {kind, {}};
  workspace::DigestLimits limits;
  limits.sizeHint = opened.status->sizeBytes;
  // A cancel takes effect inside a large file too, not only between files.
  if (cancel != nullptr) limits.stop = [cancel] { return cancel->load(std::memory_order_relaxed); };
  Result<std::string, workspace::DigestError> digest =
      workspace::digestOpenFile(opened.file, limits);
  if (!digest.ok()) return {Kind::Unreadable, {}};
  return {Kind::Digest, std::move(digest).value()};
}

std::optional<std::vector<NodeHashOutcome>> hashNodes(platform::Env& env,
                                                      const workspace::WorkspaceRoot& resolved,
                                                      std::span<const std::string_view> paths,
                                                      const protocol::OperationContext& context,
                                                      uint32_t workerCount) {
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
  workspace::runOnWorkers(
      paths.size(), workerCount, [&](size_t i) { outcomes[i] = hashNode(env, root, paths[i], &context.cancel); },
      &context.cancel);
  if (context.cancelled()) return std::nullopt;
  return outcomes;
}

}  // namespace pelo::impact
