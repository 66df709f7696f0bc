#include "scan/hash.h"

#include <algorithm>

#include "protocol/response.h"
#include "scan/file_scan.h"
#include "workspace/file_digest.h"
#include "workspace/parallel_file_map.h"
#include "workspace/path_admission.h"
#include "workspace/root.h"

namespace pelo::scan {

namespace {

JsonValue hashEntry(const std::string& relPath, const std::optional<platform::FileStatus>& status,
                    std::optional<std::string> sha256,
                    std::optional<workspace::FileReason> reason) {
  JsonObject entry;
  entry.set("path", relPath);
  entry.set("size", status ? status->sizeBytes : uint64_t{0});
  entry.set("mtimeMs", status ? status->mtimeMs() : int64_t{-1});
  entry.set("sha256", sha256 ? JsonValue(std::move(*sha256)) : JsonValue(nullptr));
  if (reason) entry.set("reason", workspace::fileReasonText(*reason));
  return entry;
}

JsonValue hashOneFile(platform::Env& env, const workspace::WorkspaceRoot& root,
                      const std::string& relPath, uint64_t capBytes) {
  // The same checks in the same order as every text operation; a file
  // refused after its status was taken still reports its size and time.
  workspace::OpenedFile opened = workspace::openWorkspaceFile(env, root, relPath, capBytes);
  if (!opened.admitted()) return hashEntry(relPath, opened.status, std::nullopt, opened.reason);
  // The digest reads no more than the cap admitted: a file that grew past it
  // since its status was taken is "too-large", as for the text operations.
  workspace::DigestLimits limits;
  limits.sizeHint = opened.status->sizeBytes;
  limits.capBytes = capBytes;
  Result<std::string, workspace::DigestError> digest =
      workspace::digestOpenFile(opened.file, limits);
  if (!digest.ok()) {
    workspace::FileReason reason = digest.error() == workspace::DigestError::TooLarge
                                       ? workspace::FileReason::TooLarge
                                       : workspace::FileReason::Unreadable;
    return hashEntry(relPath, opened.status, std::nullopt, reason);
  }
  return hashEntry(relPath, opened.status, std::move(digest).value(), std::nullopt);
}

}  // namespace

JsonValue runHash(const HashRequest& request, platform::Env& env) {
  const uint64_t capBytes = std::min(request.maxBytes, MAX_HASH_BYTES);
  return scanFiles(env, request.root, request.files, MAX_HASH_FILES, request.threads,
                   [&](const workspace::WorkspaceRoot& root, const std::string& relPath) {
                     return hashOneFile(env, root, relPath, capBytes);
                   });
}

}  // namespace pelo::scan
