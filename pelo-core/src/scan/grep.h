// The grep operation: for each listed workspace file, the numbers of the
// lines on which every needle occurs in the lower-cased text. Called by the
// dispatcher on the main thread; files are read and searched on the workers
// of ParallelFileMap.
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

namespace pelo::scan {

inline constexpr size_t MAX_GREP_FILES = 50000;
inline constexpr size_t MAX_GREP_NEEDLES = 64;
inline constexpr size_t MAX_NEEDLE_BYTES = 4096;
inline constexpr uint64_t DEFAULT_GREP_MAX_BYTES = 8388608;
// Requests may lower the per-file cap, never raise it above this.
inline constexpr uint64_t MAX_GREP_BYTES = 16777216;
inline constexpr uint64_t MAX_MATCHES_PER_FILE = 100;

struct GrepRequest {
  std::string root;
  std::vector<std::string> files;
  std::vector<std::string> needles;
  uint64_t maxBytes = DEFAULT_GREP_MAX_BYTES;
  uint64_t maxMatchesPerFile = 1;
  std::optional<uint64_t> threads;

  static constexpr std::string_view RECORD_NAME = "GrepRequest";
  static constexpr auto fields() {
    using protocol::defaulted;
    using protocol::required;
    using protocol::usize;
    return std::tuple{required("root", &GrepRequest::root),
                      required("files", &GrepRequest::files),
                      required("needles", &GrepRequest::needles),
                      defaulted("maxBytes", &GrepRequest::maxBytes),
                      usize("maxMatchesPerFile", &GrepRequest::maxMatchesPerFile),
                      usize("threads", &GrepRequest::threads)};
  }
};

// {"files":[...],"ok":true,"protocol":1}, one {"line","lines","path","size"}
// entry per requested path in request order, plus "reason" for a refused
// file. Fails only as a whole: "bad-request" for too many files or a needle
// list outside 1..=64 non-empty single-line needles of at most 4096 bytes,
// "root-unavailable" when the root cannot be resolved.
JsonValue runGrep(const GrepRequest& request, platform::Env& env);

// The 1-based numbers of the lines of `text` (already lower-cased) that
// contain every needle, ascending, at most `lineLimit` of them. Lines end at
// a line feed, which belongs to no line; a carriage return stays in its line.
std::vector<uint64_t> findMatchingLines(std::string_view text,
                                        const std::vector<std::string>& needles,
                                        size_t lineLimit);

}  // namespace pelo::scan
