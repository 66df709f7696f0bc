// The hash operation: size, modification time and SHA-256 of each listed
// workspace file, with hash's own admission order (it reports what it learned
// of a file even when it then refuses it). Called by the dispatcher on the
// main thread; files are hashed on the numbered workers of parallel_file_map.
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

inline constexpr size_t MAX_HASH_FILES = 50000;
inline constexpr uint64_t DEFAULT_HASH_MAX_BYTES = 8388608;
// Requests may lower the per-file cap, never raise it above this.
inline constexpr uint64_t MAX_HASH_BYTES = 67108864;

struct HashRequest {
  std::string root;
  std::vector<std::string> files;
  uint64_t maxBytes = DEFAULT_HASH_MAX_BYTES;
  std::optional<uint64_t> threads;

  static constexpr std::string_view RECORD_NAME = "HashRequest";
  static constexpr auto fields() {
    using protocol::defaulted;
    using protocol::required;
    using protocol::usize;
    return std::tuple{required("root", &HashRequest::root),
                      required("files", &HashRequest::files),
                      defaulted("maxBytes", &HashRequest::maxBytes),
                      usize("threads", &HashRequest::threads)};
  }
};

// {"files":[...],"ok":true,"protocol":1}, one {"mtimeMs","path","sha256",
// "size"} entry per requested path in request order, plus "reason" for a
// refused file (whose "sha256" is null). Fails only as a whole: "bad-request"
// for more than MAX_HASH_FILES paths, "root-unavailable" when the root cannot
// be resolved. startHash hashes every file before it returns and hands the
// entries out as a stream of their texts; runHash returns the same as one
// value.
protocol::StreamedResult startHash(HashRequest request, platform::Env& env);
JsonValue runHash(const HashRequest& request, platform::Env& env);

}  // namespace pelo::scan
