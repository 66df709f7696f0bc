// loadProjectState: the persisted state an impact run starts from, or the
// reason it starts cold. Called once per run on the request thread; takes no
// lock and never creates, writes or deletes anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "impact/store/formats.h"
#include "platform/env.h"

namespace pelo::impact::store {

// Why a present checkpoint could not be used, in the order of the checks.
enum class ColdReason : uint8_t {
  CheckpointCorrupt,      // "checkpoint-corrupt": not valid JSON
  SchemaIncompatible,     // "schema-incompatible": not an object, or "schema" is not 2
  VersionChanged,         // "version-changed": parserVersion or policyVersion differs
  SegmentMissing,         // "segment-missing": the segment cannot be read
  SegmentDigestMismatch,  // "segment-digest-mismatch": bytes do not hash to its name
  SegmentCorrupt,         // "segment-corrupt": not valid JSON
};
std::string_view coldReasonText(ColdReason reason);

struct LoadedState {
  StateEntries entries;                  // empty when cold
  std::optional<ColdReason> coldReason;  // none when usable or simply absent
  uint64_t baseRevision = 0;             // readGraphRevision, read after the checks
  // The name of the segment the entries came from, whose bytes were read and
  // found to hash to it; empty when cold.
  std::string segmentDigest;
};

// Never fails: a checkpoint that cannot be read (missing, or refused by
// readStoreFile: a link, not a regular file, too large, as is a cache/ that
// is a link) is cold without a reason, and every other problem is cold with
// the first failing check as its reason; a segment that cannot be read is
// "segment-missing". A
// "segmentSha256" that would leave the segments directory (see
// isSafeSegmentName) is "segment-missing" without being used as a path.
// The run is cold whenever entries is empty, whatever coldReason says.
LoadedState loadProjectState(platform::Env& env, const std::string& stateDir,
                             const std::string& projectId, const std::string& parserVersion,
                             const std::string& policyVersion);

}  // namespace pelo::impact::store
