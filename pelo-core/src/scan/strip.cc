#include "scan/strip.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "base/json_writer.h"
#include "platform/memory.h"
#include "protocol/response.h"
#include "scan/file_scan.h"
#include "scan/strip_lexer.h"
#include "workspace/ordered_stream.h"
#include "workspace/parallel_file_map.h"
#include "workspace/path_admission.h"
#include "workspace/root.h"

namespace pelo::scan {

namespace {

// From this size on, a stripped text is escaped in place rather than copied
// into the entry: escaping in place takes a second pass over the text, which
// only large files repay, in the memory that three of them in flight at once
// would otherwise hold twice.
constexpr size_t IN_PLACE_BYTES = size_t{1} << 20;

// Appends one file's entry to `out`: {"path","stripped"} for a file that was
// read, {"path","reason"} for one that was refused. `text` is the worker's
// buffer, reused from file to file. Never fails.
void appendStripEntry(platform::Env& env, const workspace::WorkspaceRoot& root,
                      const std::string& relPath, uint64_t capBytes, std::string& text,
                      std::string& out) {
  // Read with room to be escaped where it lies.
  Result<void, workspace::FileReason> read =
      workspace::readWorkspaceTextInto(env, root, relPath, capBytes, text, /*headroom=*/true);
  if (!read.ok()) {
    JsonObject entry;
    entry.set("path", relPath);
    entry.set("reason", workspace::fileReasonText(read.error()));
    writeJson(entry, out);
    return;
  }
  StripLexer().stripInPlace(text);
  // Keys in the writer's order: "path", then "stripped".
  out += "{\"path\":";
  appendJsonString(relPath, out);
  out += ",\"stripped\":";
  if (text.size() < IN_PLACE_BYTES) {
    appendJsonString(text, out);
    out += '}';
    return;
  }
  // A large text becomes the entry itself, escaped where it lies: the file
  // then takes one buffer of about its size, not two. The entry's buffer
  // comes back as the worker's next one, and the large one is given back
  // once written.
  std::string before;
  before.swap(out);
  out.swap(text);
  wrapAsJsonString(out, before, "}");
  text.swap(before);
  text.clear();
}

class StripStream final : public protocol::ResultStream {
 public:
  StripStream(platform::Env& env, workspace::WorkspaceRoot root, std::vector<std::string> files,
              uint64_t capBytes, uint32_t workers)
      : env_(env),
        root_(std::move(root)),
        files_(std::move(files)),
        capBytes_(capBytes),
        workers_(workers) {}

  void writeElements(const std::function<bool(std::string_view)>& element) override {
    // Large files pass through large buffers again and again; one heap with
    // large pages and no separate mappings hands the same memory back each
    // time instead of faulting fresh pages in for every file.
    platform::preferLargePages();
    std::vector<std::string> texts(workers_);  // texts[w]: worker w's buffer
    workspace::OrderedStream::run(
        files_.size(), workers_, workspace::StreamWindow{},
        [&](uint32_t worker, size_t i, std::string& out) {
          appendStripEntry(env_, root_, files_[i], capBytes_, texts[worker], out);
        },
        [&](size_t, std::string_view entry) { return element(entry); });
  }

 private:
  platform::Env& env_;
  const workspace::WorkspaceRoot root_;
  const std::vector<std::string> files_;
  const uint64_t capBytes_;
  const uint32_t workers_;
};

}  // namespace

protocol::StreamedResult startStrip(StripRequest request, platform::Env& env) {
  std::variant<workspace::WorkspaceRoot, JsonValue> checked =
      checkScanRequest(env, request.root, request.files.size(), MAX_STRIP_FILES);
  if (JsonValue* error = std::get_if<JsonValue>(&checked)) {
    return protocol::completeResult(std::move(*error));
  }
  const uint64_t capBytes = std::min(request.maxBytes, MAX_STRIP_BYTES);
  const uint32_t workers = scanWorkers(request.threads, env, request.files.size());
  protocol::StreamedResult streamed;
  streamed.result = scanResult(JsonArray());
  streamed.arrayPath = {"files"};
  streamed.stream =
      std::make_unique<StripStream>(env, std::move(std::get<workspace::WorkspaceRoot>(checked)),
                                    std::move(request.files), capBytes, workers);
  return streamed;
}

JsonValue runStrip(const StripRequest& request, platform::Env& env) {
  return protocol::materialize(startStrip(request, env));
}

}  // namespace pelo::scan
