#include "impact/store/load.h"

#include <utility>

#include "base/json.h"
#include "base/sha256.h"
#include "impact/store/layout.h"

namespace pelo::impact::store {

namespace {

// A member that must be a string, or "" when absent or of another type.
std::string_view textMember(const JsonValue& object, std::string_view key) {
  const JsonValue* v = object.get(key);
  return v != nullptr && v->isString() ? std::string_view(v->asString()) : std::string_view();
}

// The checks in their order; the first failure is the reason. nullopt with
// entries filled (or empty) when the state is usable or absent.
std::optional<ColdReason> loadChecked(platform::Env& env, const std::string& stateDir,
                                      const std::string& projectId,
                                      const std::string& parserVersion,
                                      const std::string& policyVersion, StateEntries& entries) {
  Result<std::string, platform::OsError> checkpointBytes =
      readFileBytes(env, checkpointPath(stateDir, projectId));
  if (!checkpointBytes.ok()) return std::nullopt;  // no state yet: cold without a reason
  Result<JsonValue> checkpoint = parseJson(checkpointBytes.value());
  if (!checkpoint.ok()) return ColdReason::CheckpointCorrupt;
  if (!checkpoint->isObject()) return ColdReason::SchemaIncompatible;
  const JsonValue* schema = checkpoint->get("schema");
  if (schema == nullptr || !schema->isUnsigned() || schema->asUnsigned() != STATE_SCHEMA) {
    return ColdReason::SchemaIncompatible;
  }
  if (textMember(checkpoint.value(), "parserVersion") != parserVersion ||
      textMember(checkpoint.value(), "policyVersion") != policyVersion) {
    return ColdReason::VersionChanged;
  }
  std::string digest(textMember(checkpoint.value(), "segmentSha256"));
  // The digest comes from a file anyone may have written: a text that would
  // lead out of the segments directory never becomes a path. No segment can
  // have such a name, so it is missing.
  if (!isSafeSegmentName(digest)) return ColdReason::SegmentMissing;
  Result<std::string, platform::OsError> segmentBytes =
      readFileBytes(env, segmentPath(stateDir, digest));
  if (!segmentBytes.ok()) return ColdReason::SegmentMissing;
  if (sha256Hex(segmentBytes.value()) != digest) return ColdReason::SegmentDigestMismatch;
  Result<JsonValue> segment = parseJson(segmentBytes.value());
  if (!segment.ok()) return ColdReason::SegmentCorrupt;

  const JsonValue* members = segment->get("entries");
  if (members == nullptr || !members->isObject()) return std::nullopt;
  std::string prefix = projectId + ":";
  for (const auto& [key, value] : members->asObject()) {
    if (!key.starts_with(prefix) || !value.isString()) continue;  // another project's, or junk
    // Members come in key order, so every insertion lands at the end.
    entries.emplace_hint(entries.end(), key.substr(prefix.size()), value.asString());
  }
  return std::nullopt;
}

}  // namespace

std::string_view coldReasonText(ColdReason reason) {
  switch (reason) {
    case ColdReason::CheckpointCorrupt:
      return "checkpoint-corrupt";
    case ColdReason::SchemaIncompatible:
      return "schema-incompatible";
    case ColdReason::VersionChanged:
      return "version-changed";
    case ColdReason::SegmentMissing:
      return "segment-missing";
    case ColdReason::SegmentDigestMismatch:
      return "segment-digest-mismatch";
    case ColdReason::SegmentCorrupt:
      return "segment-corrupt";
  }
  return "";
}

LoadedState loadProjectState(platform::Env& env, const std::string& stateDir,
                             const std::string& projectId, const std::string& parserVersion,
                             const std::string& policyVersion) {
  LoadedState state;
  state.coldReason =
      loadChecked(env, stateDir, projectId, parserVersion, policyVersion, state.entries);
  if (state.coldReason) state.entries.clear();
  // Read after the checks on purpose: a commit in between moves the revision,
  // and this run's commit must then find itself superseded.
  state.baseRevision = readGraphRevision(env, stateDir, projectId);
  return state;
}

}  // namespace pelo::impact::store
