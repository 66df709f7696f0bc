#include "scan/hash.h"

#include <algorithm>
#include <charconv>
#include <variant>

#include "base/json_writer.h"
#include "platform/memory.h"
#include "protocol/response.h"
#include "scan/file_scan.h"
#include "workspace/file_digest.h"
#include "workspace/parallel_file_map.h"
#include "workspace/path_admission.h"
#include "workspace/root.h"

namespace pelo::scan {

namespace {

template <class Integer>
void appendInteger(Integer n, std::string& out) {
  char digits[24];
  auto written = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, written.ptr);
}

// Appends one file's entry in the writer's canonical form (keys in byte
// order: mtimeMs, path, reason, sha256, size), without building a JsonValue:
// for tens of thousands of small files the objects' allocations, and writing
// them out afterwards on one thread, cost more than the system calls.
void appendHashEntry(std::string_view relPath, const std::optional<platform::FileStatus>& status,
                     const std::optional<std::string>& sha256,
                     std::optional<workspace::FileReason> reason, std::string& out) {
  out += "{\"mtimeMs\":";
  appendInteger(status ? status->mtimeMs() : int64_t{-1}, out);
  out += ",\"path\":";
  appendJsonString(relPath, out);
  if (reason) {
    out += ",\"reason\":";
    appendJsonString(workspace::fileReasonText(*reason), out);
  }
  out += ",\"sha256\":";
  if (sha256) {
    appendJsonString(*sha256, out);
  } else {
    out += "null";
  }
  out += ",\"size\":";
  appendInteger(status ? status->sizeBytes : uint64_t{0}, out);
  out += '}';
}

void hashOneFile(platform::Env& env, const workspace::WorkspaceRoot& root,
                 const std::string& relPath, uint64_t capBytes, std::string& out) {
  // The same checks in the same order as every text operation; a file
  // refused after its status was taken still reports its size and time.
  workspace::OpenedFile opened = workspace::openWorkspaceFile(env, root, relPath, capBytes);
  if (!opened.admitted()) {
    return appendHashEntry(relPath, opened.status, std::nullopt, opened.reason, out);
  }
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
    return appendHashEntry(relPath, opened.status, std::nullopt, reason, out);
  }
  appendHashEntry(relPath, opened.status, std::move(digest).value(), std::nullopt, out);
}

// Every entry is rendered by the workers before the answer begins, so that
// "elapsedMs" still covers the whole operation; the answer is then only
// copied out. Each worker appends to a buffer of its own; `spans` finds each
// entry again in request order.
class RenderedEntries final : public protocol::ResultStream {
 public:
  RenderedEntries(platform::Env& env, const workspace::WorkspaceRoot& root,
                  const std::vector<std::string>& files, uint64_t capBytes, uint32_t workers)
      : buffers_(workers), spans_(files.size()) {
    workspace::runOnNumberedWorkers(files.size(), workers, [&](uint32_t worker, size_t i) {
      std::string& buffer = buffers_[worker];
      const size_t start = buffer.size();
      hashOneFile(env, root, files[i], capBytes, buffer);
      spans_[i] = Span{worker, start, buffer.size() - start};
    });
  }

  void writeElements(const std::function<bool(std::string_view)>& element) override {
    for (const Span& span : spans_) {
      if (!element(std::string_view(buffers_[span.worker]).substr(span.offset, span.length))) {
        return;
      }
    }
  }

 private:
  struct Span {
    uint32_t worker = 0;
    size_t offset = 0;
    size_t length = 0;
  };
  std::vector<std::string> buffers_;
  std::vector<Span> spans_;
};

}  // namespace

protocol::StreamedResult startHash(HashRequest request, platform::Env& env) {
  std::variant<workspace::WorkspaceRoot, JsonValue> checked =
      checkScanRequest(env, request.root, request.files.size(), MAX_HASH_FILES);
  if (JsonValue* error = std::get_if<JsonValue>(&checked)) {
    return protocol::completeResult(std::move(*error));
  }
  const uint64_t capBytes = std::min(request.maxBytes, MAX_HASH_BYTES);
  const uint32_t workers = scanWorkers(request.threads, env, request.files.size());
  // The workers' buffers grow to megabytes; one heap with large pages spares
  // them a system call and fresh faults every few entries.
  platform::preferLargePages();
  protocol::StreamedResult streamed;
  streamed.result = scanResult(JsonArray());
  streamed.arrayPath = {"files"};
  streamed.stream = std::make_unique<RenderedEntries>(
      env, std::get<workspace::WorkspaceRoot>(checked), request.files, capBytes, workers);
  return streamed;
}

JsonValue runHash(const HashRequest& request, platform::Env& env) {
  return protocol::materialize(startHash(request, env));
}

}  // namespace pelo::scan
