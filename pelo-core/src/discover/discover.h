// The discover operation: the candidate test files of a workspace, listed by
// git or by a directory walk, with size, modification time and optional
// digest, all under the request's deadline. Called by the dispatcher on the
// request thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "discover/deadline.h"
#include "discover/stat_phase.h"
#include "platform/env.h"
#include "protocol/decode.h"

namespace pelo::discover {

inline constexpr uint64_t DEFAULT_DISCOVER_DEADLINE_MS = 30000;
inline constexpr uint64_t DEFAULT_MAX_HASH_BYTES = 8388608;

struct DiscoverRequest {
  std::string root;
  // Accepted file-name suffixes with their dot (".ts"), without regard to
  // ASCII case.
  std::vector<std::string> extensions;
  // Names that exclude everything below them, compared exactly.
  std::vector<std::string> excludedDirs;
  uint64_t deadlineMs = DEFAULT_DISCOVER_DEADLINE_MS;
  bool hash = true;
  uint64_t maxHashBytes = DEFAULT_MAX_HASH_BYTES;
  std::optional<uint64_t> threads;
  bool noGit = false;

  static constexpr std::string_view RECORD_NAME = "DiscoverRequest";
  static constexpr auto fields() {
    using protocol::defaulted;
    using protocol::required;
    return std::tuple{required("root", &DiscoverRequest::root),
                      required("extensions", &DiscoverRequest::extensions),
                      defaulted("excludedDirs", &DiscoverRequest::excludedDirs),
                      defaulted("deadlineMs", &DiscoverRequest::deadlineMs),
                      defaulted("hash", &DiscoverRequest::hash),
                      defaulted("maxHashBytes", &DiscoverRequest::maxHashBytes),
                      protocol::usize("threads", &DiscoverRequest::threads),
                      defaulted("noGit", &DiscoverRequest::noGit)};
  }
};

// {"error":{"code":"timeout","message":"discovery deadline <D>ms exceeded in
// <phase>","phase":<phase>},"ok":false,"protocol":1}
JsonValue makeDeadlineError(uint64_t budgetMs, DiscoverPhase phase);

// Timings of one request, in nanoseconds since its start.
struct DiscoverTimes {
  uint64_t enumerateNanos = 0;
  uint64_t totalNanos = 0;
};
// A duration as milliseconds rounded to one decimal (halves away from zero).
double roundedMs(uint64_t nanos);

// The success result: "files", "ok", "protocol", "source" and "stats". The
// paths are moved out of `files`.
JsonValue buildDiscoverResult(std::vector<DiscoveredFile> files, const char* source, bool hash,
                              uint32_t threadSetting, const DiscoverTimes& times);

// Never fails otherwise: an unresolvable root is "root-unavailable" with the
// message "<root>: <system error>", an exhausted deadline is the timeout
// error above; everything else (no git, unreadable directories, vanished or
// odd files) only removes files from the answer.
JsonValue runDiscover(const DiscoverRequest& request, platform::Env& env);

}  // namespace pelo::discover
