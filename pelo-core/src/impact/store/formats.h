// The checkpoint and segment files of the state store, byte for byte:
// compact JSON, keys in byte order, integers plain. A segment is named by the
// SHA-256 of its own bytes. Used by load, commit and the impact operation.
// Pure functions except readGraphRevision; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/env.h"

namespace pelo::impact::store {

inline constexpr std::string_view PRODUCER = "pelo-core-impact";
inline constexpr std::string_view PRODUCER_VERSION = "0.1.0";
inline constexpr uint64_t STATE_SCHEMA = 2;
// Digests kept in a checkpoint's "segmentHistory", newest first.
inline constexpr size_t SEGMENT_HISTORY_MAX = 3;

// Per-file state of one project: file key (a node path) -> entry value (its
// FileDigest). Ordered by key bytes, which is also the order in the file.
using StateEntries = std::map<std::string, std::string>;

// One entry seen in storage that its owner keeps: a run's own entries are
// views of its node paths and digests, so that hundreds of thousands of them
// need no map of copies. A list of them is ascending by key, without
// duplicates, like StateEntries.
using EntryView = std::pair<std::string_view, std::string_view>;
std::vector<EntryView> viewsOf(const StateEntries& entries);

// cache/checkpoint-{projectId}.json. "segment", "producer", "producerVersion"
// and "schema" follow from these fields and the constants above.
struct CheckpointFile {
  uint64_t graphRevision = 0;
  std::string parserVersion;
  std::string policyVersion;
  std::string projectId;
  std::string segmentSha256;
  std::vector<std::string> segmentHistory;  // newest first, at most 3
  std::string snapshotId;
};

// The bytes of a SegmentFile, stored as cache/segments/{sha256Hex(bytes)}.json:
// {"entries":{"{projectId}:{key}":value,…},"producer":…,"producerVersion":…,"schema":2}.
// Fails only when a text is not valid UTF-8: such a file would be refused by
// every reader, our own included.
Result<std::string> serializeSegment(std::string_view projectId,
                                     std::span<const EntryView> entries);
Result<std::string> serializeSegment(std::string_view projectId, const StateEntries& entries);
// The bytes of a CheckpointFile; fails like serializeSegment.
Result<std::string> serializeCheckpoint(const CheckpointFile& checkpoint);

// The checkpoint's "graphRevision"; 0 when the file cannot be read (as
// readStoreFile reads it: a link or anything but a regular file of at most
// MAX_CHECKPOINT_BYTES cannot), is not JSON, is not an object, or the member
// is missing or not an integer in 0..2^64-1. Never fails.
uint64_t readGraphRevision(platform::Env& env, const std::string& stateDir,
                           const std::string& projectId);
// The same for the checkpoint inside the open cache directory `cache`.
uint64_t readGraphRevision(platform::Env& env, const platform::File& cache,
                           const std::string& projectId);

}  // namespace pelo::impact::store
