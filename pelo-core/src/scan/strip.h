// The strip operation: each listed workspace file's text without its
// JavaScript and TypeScript comments. Called by the dispatcher on the main
// thread; the files are read and stripped on the workers of OrderedStream
// while the answer is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "platform/env.h"
#include "protocol/decode.h"
#include "protocol/streamed_result.h"

namespace pelo::scan {

inline constexpr size_t MAX_STRIP_FILES = 50000;
inline constexpr uint64_t DEFAULT_STRIP_MAX_BYTES = 8388608;
// Requests may lower the per-file cap, never raise it above this.
inline constexpr uint64_t MAX_STRIP_BYTES = 16777216;

struct StripRequest {
  std::string root;
  std::vector<std::string> files;
  uint64_t maxBytes = DEFAULT_STRIP_MAX_BYTES;
  std::optional<uint64_t> threads;

  static constexpr std::string_view RECORD_NAME = "StripRequest";
  static constexpr auto fields() {
    using protocol::defaulted;
    using protocol::required;
    using protocol::usize;
    return std::tuple{
        required("root", &StripRequest::root), required("files", &StripRequest::files),
        defaulted("maxBytes", &StripRequest::maxBytes), usize("threads", &StripRequest::threads)};
  }
};

// {"files":[...],"ok":true,"protocol":1}, one entry per requested path in
// request order: {"path","stripped"} for a file that was read, {"path","reason"}
// for one that was refused. Fails only as a whole: "bad-request" for more than
// MAX_STRIP_FILES paths, "root-unavailable" when the root cannot be resolved.
// The answer holds every file's text: hundreds of megabytes for a large
// workspace. So the checks run here, and the entries are computed only while
// the response is written: the files are read when the stream runs, a bounded
// window ahead of the writer, and the memory held stays small whatever the
// number of files or the speed of the reader.
protocol::StreamedResult startStrip(StripRequest request, platform::Env& env);
// The same answer built whole (startStrip materialized).
JsonValue runStrip(const StripRequest& request, platform::Env& env);

}  // namespace pelo::scan
