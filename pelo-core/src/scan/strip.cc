#include "scan/strip.h"

#include <algorithm>
#include <utility>

#include "platform/memory.h"
#include "protocol/response.h"
#include "scan/file_scan.h"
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
  const uint64_t capBytes = std::min(request.maxBytes, MAX_STRIP_BYTES);
  // The answer holds every file's text, and its line all of them again:
  // hundreds of megabytes for a large workspace, first touched here.
  platform::preferLargePages();
  return scanFiles(env, request.root, request.files, MAX_STRIP_FILES, request.threads,
                   [&](const workspace::WorkspaceRoot& root, const std::string& relPath) {
                     return stripOneFile(env, root, relPath, capBytes);
                   });
}

}  // namespace pelo::scan
