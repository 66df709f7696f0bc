#include "scan/strip.h"

#include <algorithm>
#include <utility>

#include "protocol/response.h"
#include "scan/strip_lexer.h"
#include "workspace/parallel_file_map.h"
#include "workspace/path_admission.h"
#include "workspace/root.h"

namespace pelo::scan {

namespace {

JsonValue stripOneFile(platform::Env& env, const workspace::WorkspaceRoot& root,
                       const std::string& relPath, uint64_t capBytes) {
  JsonObject entry;
  entry.set("path", relPath);
  Result<std::string, workspace::FileReason> text =
      workspace::readWorkspaceText(env, root, relPath, capBytes);
  if (!text.ok()) {
    entry.set("reason", workspace::fileReasonText(text.error()));
    return entry;
  }
  std::string stripped = std::move(text).value();
  StripLexer().stripInPlace(stripped);
  entry.set("stripped", std::move(stripped));
  return entry;
}

}  // namespace

JsonValue runStrip(const StripRequest& request, platform::Env& env) {
  if (request.files.size() > MAX_STRIP_FILES) {
    return protocol::makeErrorResult(protocol::ErrorCode::BadRequest,
                                     "too many files: " + std::to_string(request.files.size()) +
                                         " > " + std::to_string(MAX_STRIP_FILES));
  }
  Result<workspace::WorkspaceRoot, platform::OsError> root =
      workspace::resolveWorkspaceRoot(env, request.root);
  if (!root.ok()) {
    return protocol::makeErrorResult(protocol::ErrorCode::RootUnavailable,
                                     "cannot resolve root: " + request.root);
  }
  const uint64_t capBytes = std::min(request.maxBytes, MAX_STRIP_BYTES);
  const workspace::WorkspaceRoot& admittedRoot = root.value();
  JsonArray files = workspace::ParallelFileMap::run(
      request.files, workspace::resolveThreadCount(request.threads, env.processorCount()),
      [&](const std::string& relPath) {
        return stripOneFile(env, admittedRoot, relPath, capBytes);
      });
  JsonObject result;
  result.set("files", std::move(files));
  result.set("ok", true);
  result.set("protocol", protocol::PROTOCOL_VERSION);
  return result;
}

}  // namespace pelo::scan
