/*
 * Runs one discover request from root to JSON answer. The deadline starts first, then the root is
 * resolved, and enumeration feeds candidates straight into the stat phase, which works on them
 * while the search goes on. Both stages share that one deadline, and whichever exhausts it names
 * the phase in the timeout error. Only when both succeed are the files and timings turned into the
 * result object.
 */
#include "discover/discover.h"

#include <cmath>

#include "discover/enumerate.h"
#include "platform/memory.h"
#include "protocol/response.h"
#include "workspace/root.h"

namespace pelo::discover {

const char* discoverPhaseText(DiscoverPhase phase) {
  switch (phase) {
    case DiscoverPhase::Walk:
      return "walk";
    case DiscoverPhase::Enumerate:
      return "enumerate";
    case DiscoverPhase::StatHash:
      return "stat-hash";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new phase lacks a case.
  return "";
}

JsonValue makeDeadlineError(uint64_t budgetMs, DiscoverPhase phase) {
  const char* phaseText = discoverPhaseText(phase);
  JsonValue result = protocol::makeErrorResult(
      protocol::ErrorCode::Timeout,
      "discovery deadline " + std::to_string(budgetMs) + "ms exceeded in " + phaseText);
  // Relies on makeErrorResult having stored an object under "error"; the result of find is
  // dereferenced without a check.
  result.asObject().find("error")->asObject().set("phase", phaseText);
  return result;
}

double roundedMs(uint64_t nanos) {
  // Whole seconds and the remainder are converted separately, then scaled to tenths of a
  // millisecond: 1234567890 ns becomes 1.23456789 s, 12345.6789 tenths, rounded to 12346, giving
  // 1234.6.
  double seconds =
      static_cast<double>(nanos / 1'000'000'000) + static_cast<double>(nanos % 1'000'000'000) / 1e9;
  return std::round(seconds * 1000.0 * 10.0) / 10.0;
}

JsonValue buildDiscoverResult(std::vector<DiscoveredFile> files, const char* source, bool hash,
                              uint32_t threadSetting, const DiscoverTimes& times) {
  JsonArray entries;
  entries.reserve(files.size());
  uint64_t hashSkipped = 0;
  uint64_t hashedBytes = 0;
  // Every entry starts as a copy of one with all four members, so each costs
  // one allocation instead of a member list grown four times.
  JsonObject prototype;
  // The lookups in the loop below dereference find directly, so each key they use must be listed
  // here. A file without a digest keeps the null "sha256" set here.
  for (const char* key : {"mtimeMs", "path", "sha256", "size"})
    prototype.set(key, nullptr);
  for (DiscoveredFile& file : files) {
    JsonObject entry = prototype;
    *entry.find("mtimeMs") = file.mtimeMs;
    *entry.find("path") = std::move(file.path);
    if (file.sha256.has_value()) {
      *entry.find("sha256") = std::move(*file.sha256);
      hashedBytes += file.sizeBytes;
    } else if (hash) {
      // Counted only when hashing was requested, so a request with hash off reports 0 rather than
      // the number of files.
      ++hashSkipped;
    }
    *entry.find("size") = file.sizeBytes;
    entries.push_back(std::move(entry));
  }
  JsonObject stats;
  stats.set("enumerateMs", JsonValue::number(roundedMs(times.enumerateNanos)));
  stats.set("fileCount", files.size());
  stats.set("hashSkipped", hashSkipped);
  stats.set("hashedBytes", hashedBytes);
  stats.set("threads", threadSetting);
  stats.set("totalMs", JsonValue::number(roundedMs(times.totalNanos)));
  JsonObject result;
  result.set("files", std::move(entries));
  result.set("ok", true);
  result.set("protocol", protocol::PROTOCOL_VERSION);
  result.set("source", source);
  result.set("stats", std::move(stats));
  return result;
}

JsonValue runDiscover(const DiscoverRequest& request, platform::Env& env) {
  // Taken before the root is resolved, so that time counts against the budget too.
  Deadline deadline(env, request.deadlineMs);
  Result<workspace::WorkspaceRoot, platform::OsError> root =
      workspace::resolveWorkspaceRoot(env, request.root);
  if (!root.ok()) {
    return protocol::makeErrorResult(protocol::ErrorCode::RootUnavailable,
                                     request.root + ": " + root.error().text);
  }
  // A monorepo's listing and entries run to tens of megabytes.
  platform::preferLargePages();
  CandidateRules rules(request.extensions, request.excludedDirs);
  StatOptions options;
  options.hash = request.hash;
  options.maxHashBytes = request.maxHashBytes;
  options.threads = resolveDiscoverThreads(request.threads, env.processorCount());
  // The stat phase takes candidates as enumeration finds them; if enumeration
  // fails, its destructor stops the workers and everything is discarded.
  StatPhase statPhase(env, root.value(), options, deadline);
  Result<CandidateSource, DiscoverPhase> source =
      enumerateCandidates(env, root.value(), rules, !request.noGit, deadline, statPhase);
  if (!source.ok()) return makeDeadlineError(deadline.budgetMs(), source.error());
  DiscoverTimes times;
  // Measured from the start of the request, so it includes resolving the root.
  times.enumerateNanos = deadline.elapsedNanos();
  // Called only after enumeration has returned, when no more candidates can be added.
  Result<std::vector<DiscoveredFile>, DiscoverPhase> files = statPhase.finish();
  if (!files.ok()) return makeDeadlineError(deadline.budgetMs(), files.error());
  // Read before the result is built, so "totalMs" leaves out assembling the JSON.
  times.totalNanos = deadline.elapsedNanos();
  return buildDiscoverResult(std::move(files).value(), candidateSourceText(source.value()),
                             request.hash, options.threads, times);
}

}  // namespace pelo::discover
