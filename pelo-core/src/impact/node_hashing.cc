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

// Hashes what `file` holds when it is a regular file; any other kind is
// Absent and is never read.
NodeHashOutcome digestOpened(platform::File& file) {
  Result<platform::FileStatus, platform::OsError> opened = file.status();
  if (!opened.ok()) return {Kind::Unreadable, {}};
  if (opened->kind != platform::FileKind::Regular) return {};
  std::optional<std::string> digest = workspace::digestOpenFile(file, opened->sizeBytes);
  if (!digest) return {Kind::Unreadable, {}};
  return {Kind::Digest, std::move(*digest)};
}

}  // namespace

NodeHashOutcome hashNode(platform::Env& env, const workspace::WorkspaceRoot& root,
                         std::string_view relPath) {
  if (!workspace::isValidRelPath(relPath)) return {Kind::Unreadable, {}};
  // Nearly every node is opened in one step; a link anywhere, a missing file
  // or a refusal takes the checks one by one below, which give the outcome.
  if (std::optional<platform::File> file = workspace::openBelowRootHandle(env, root, relPath)) {
    return digestOpened(*file);
  }
  std::string joined = workspace::joinToRoot(root.canonical, relPath);
  // A path that does not exist has no final path either: Absent.
  Result<platform::FileStatus, platform::OsError> own = env.linkStatus(joined);
  if (!own.ok()) return {};
  bool isLink = own->kind == platform::FileKind::Symlink;
  Result<std::string, platform::OsError> finalPath =
      workspace::resolveFinalPath(env, root, relPath, joined, isLink);
  if (!finalPath.ok()) return {};
  if (!workspace::isInsideRoot(finalPath.value(), root)) return {Kind::Unreadable, {}};
  platform::FileKind kind = own->kind;
  if (isLink) {
    Result<platform::FileStatus, platform::OsError> target = env.status(finalPath.value());
    if (!target.ok()) return {};
    kind = target->kind;
  }
  // Only regular files are read. Opening and reading a FIFO, socket or
  // device would wait for a writer or never end, and none of them is source.
  if (kind != platform::FileKind::Regular) return {};
  Result<platform::File, workspace::FileReason> file =
      workspace::openAdmittedFile(env, root, finalPath.value());
  if (!file.ok()) return {Kind::Unreadable, {}};
  // The path may have been replaced by something else since the status was
  // taken; judge what was actually opened.
  return digestOpened(file.value());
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
      paths.size(), workerCount, [&](size_t i) { outcomes[i] = hashNode(env, root, paths[i]); },
      &context.cancel);
  if (context.cancelled()) return std::nullopt;
  return outcomes;
}

}  // namespace pelo::impact
