// The frame that hash and strip share around their per-file work: the
// file-count check, the root, the worker pool that keeps input order, and
// the success result. Runs on the operation's thread; `perFile` runs on the
// workers and must be safe to call concurrently.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "platform/env.h"
#include "protocol/response.h"
#include "workspace/parallel_file_map.h"
#include "workspace/root.h"

namespace pelo::scan {

// The request-level checks, in order: the file count, then the root. The
// resolved root, or the error result ("too many files", "cannot resolve root").
inline std::variant<workspace::WorkspaceRoot, JsonValue> checkScanRequest(
    platform::Env& env, const std::string& rootText, size_t fileCount, size_t maxFiles) {
  if (fileCount > maxFiles) {
    return protocol::makeErrorResult(
        protocol::ErrorCode::BadRequest,
        "too many files: " + std::to_string(fileCount) + " > " + std::to_string(maxFiles));
  }
  Result<workspace::WorkspaceRoot, platform::OsError> root =
      workspace::resolveWorkspaceRoot(env, rootText);
  if (!root.ok()) {
    return protocol::makeErrorResult(protocol::ErrorCode::RootUnavailable,
                                     "cannot resolve root: " + rootText);
  }
  return std::move(root).value();
}

// The workers for `fileCount` files: the request's setting or the
// processors, never more than the files and at least one.
inline uint32_t scanWorkers(const std::optional<uint64_t>& threads, platform::Env& env,
                            size_t fileCount) {
  return static_cast<uint32_t>(std::max<size_t>(
      1,
      std::min<size_t>(workspace::resolveThreadCount(threads, env.processorCount()), fileCount)));
}

// The success result around the entries: {"files":[...],"ok":true,"protocol":1}.
inline JsonValue scanResult(JsonArray entries) {
  JsonObject result;
  result.set("files", std::move(entries));
  result.set("ok", true);
  result.set("protocol", protocol::PROTOCOL_VERSION);
  return result;
}

// perFile(const workspace::WorkspaceRoot&, const std::string& relPath) -> JsonValue.
// A request-level failure ("too many files", "cannot resolve root") is an
// error result; everything about one file is that file's entry.
template <class PerFile>
JsonValue scanFiles(platform::Env& env, const std::string& rootText,
                    const std::vector<std::string>& files, size_t maxFiles,
                    const std::optional<uint64_t>& threads, PerFile perFile) {
  std::variant<workspace::WorkspaceRoot, JsonValue> checked =
      checkScanRequest(env, rootText, files.size(), maxFiles);
  if (JsonValue* error = std::get_if<JsonValue>(&checked)) return std::move(*error);
  const workspace::WorkspaceRoot& workspaceRoot = std::get<workspace::WorkspaceRoot>(checked);
  JsonArray entries = workspace::ParallelFileMap::run(
      files, workspace::resolveThreadCount(threads, env.processorCount()),
      [&](const std::string& relPath) { return perFile(workspaceRoot, relPath); });
  return scanResult(std::move(entries));
}

}  // namespace pelo::scan
