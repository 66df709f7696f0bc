#include "scan/grep.h"

#include <string.h>

#include <algorithm>

#include "base/unicode_lower.h"
#include "protocol/response.h"
#include "workspace/parallel_file_map.h"
#include "workspace/path_admission.h"
#include "workspace/root.h"

namespace pelo::scan {

namespace {

constexpr size_t NOT_FOUND = std::string_view::npos;

// The first occurrence of `needle` in text[from, to), or NOT_FOUND. Standard
// C++ only (memmem is not in every C library), so every target has it.
size_t findIn(std::string_view text, size_t from, size_t to, std::string_view needle) {
  return text.substr(0, to).find(needle, from);
}

Result<void> checkGrepRequest(const GrepRequest& request) {
  if (request.files.size() > MAX_GREP_FILES) {
    return fail(Error{"too many files: " + std::to_string(request.files.size()) + " > " +
                      std::to_string(MAX_GREP_FILES)});
  }
  bool needlesOk = !request.needles.empty() && request.needles.size() <= MAX_GREP_NEEDLES;
  for (const std::string& needle : request.needles) {
    if (needle.empty() || needle.size() > MAX_NEEDLE_BYTES ||
        needle.find('\n') != std::string::npos) {
      needlesOk = false;
    }
  }
  if (!needlesOk) return fail(Error{"needles must be 1..=64 non-empty single-line strings"});
  return {};
}

JsonValue grepEntry(const std::string& relPath, uint64_t sizeBytes,
                    const std::vector<uint64_t>& lines,
                    std::optional<workspace::FileReason> reason) {
  JsonObject entry;
  entry.set("path", relPath);
  entry.set("size", sizeBytes);
  entry.set("line", lines.empty() ? JsonValue(nullptr) : JsonValue(lines.front()));
  JsonArray numbers;
  numbers.reserve(lines.size());
  for (uint64_t n : lines) numbers.emplace_back(n);
  entry.set("lines", std::move(numbers));
  if (reason) entry.set("reason", workspace::fileReasonText(*reason));
  return entry;
}

}  // namespace

std::vector<uint64_t> findMatchingLines(std::string_view text,
                                        const std::vector<std::string>& needles,
                                        size_t lineLimit) {
  std::vector<uint64_t> lines;
  if (needles.empty() || lineLimit == 0) return lines;
  // Quick rejection: a needle missing from the whole text rules out every
  // line. The needle that first occurs latest also tells where the first
  // possible match is, and is the one the line scan looks for.
  size_t lead = 0;
  size_t start = 0;
  for (size_t k = 0; k < needles.size(); ++k) {
    size_t at = findIn(text, 0, text.size(), needles[k]);
    if (at == NOT_FOUND) return lines;
    if (at >= start) {
      start = at;
      lead = k;
    }
  }
  const std::string& leadNeedle = needles[lead];
  size_t countedTo = 0;  // line feeds before this offset have been counted
  uint64_t lineNumber = 1;
  size_t at = start;
  while (at != NOT_FOUND) {
    size_t lf = at == 0 ? NOT_FOUND : text.rfind('\n', at - 1);
    size_t lineStart = lf == NOT_FOUND ? 0 : lf + 1;
    lineStart = std::max(lineStart, countedTo);
    const void* next = ::memchr(text.data() + at, '\n', text.size() - at);
    size_t lineEnd =
        next == nullptr ? text.size() : static_cast<size_t>(static_cast<const char*>(next) - text.data());
    lineNumber += static_cast<uint64_t>(
        std::count(text.begin() + static_cast<std::ptrdiff_t>(countedTo),
                   text.begin() + static_cast<std::ptrdiff_t>(lineStart), '\n'));
    countedTo = lineStart;
    bool all = true;
    for (size_t k = 0; k < needles.size() && all; ++k) {
      if (k != lead) all = findIn(text, lineStart, lineEnd, needles[k]) != NOT_FOUND;
    }
    if (all) {
      lines.push_back(lineNumber);
      if (lines.size() >= lineLimit) break;
    }
    if (lineEnd >= text.size()) break;
    at = findIn(text, lineEnd + 1, text.size(), leadNeedle);
  }
  return lines;
}

JsonValue runGrep(const GrepRequest& request, platform::Env& env) {
  Result<void> checked = checkGrepRequest(request);
  if (!checked.ok()) {
    return protocol::makeErrorResult(protocol::ErrorCode::BadRequest, checked.error().message);
  }
  Result<workspace::WorkspaceRoot, platform::OsError> root =
      workspace::resolveWorkspaceRoot(env, request.root);
  if (!root.ok()) {
    return protocol::makeErrorResult(protocol::ErrorCode::RootUnavailable,
                                     "cannot resolve root: " + request.root);
  }
  const uint64_t capBytes = std::min(request.maxBytes, MAX_GREP_BYTES);
  const size_t lineLimit = static_cast<size_t>(
      request.maxMatchesPerFile == 0 ? 1 : std::min(request.maxMatchesPerFile, MAX_MATCHES_PER_FILE));
  const workspace::WorkspaceRoot& workspaceRoot = root.value();

  JsonArray files = workspace::ParallelFileMap::run(
      request.files, workspace::resolveThreadCount(request.threads, env.processorCount()),
      [&](const std::string& relPath) -> JsonValue {
        Result<std::string, workspace::FileReason> text =
            workspace::readWorkspaceText(env, workspaceRoot, relPath, capBytes);
        if (!text.ok()) return grepEntry(relPath, 0, {}, text.error());
        uint64_t sizeBytes = text->size();
        if (sizeBytes == 0) return grepEntry(relPath, 0, {}, std::nullopt);
        std::string lowered = toLowerFull(std::move(text).value());
        return grepEntry(relPath, sizeBytes, findMatchingLines(lowered, request.needles, lineLimit),
                         std::nullopt);
      });

  JsonObject result;
  result.set("files", std::move(files));
  result.set("ok", true);
  result.set("protocol", protocol::PROTOCOL_VERSION);
  return result;
}

}  // namespace pelo::scan
