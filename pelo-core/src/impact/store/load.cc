#include "impact/store/load.h"

#include <utility>

#include "base/json.h"
#include "base/json_cursor.h"
#include "base/sha256.h"
#include "impact/store/layout.h"

namespace pelo::impact::store {

namespace {

// A member that must be a string, or "" when absent or of another type.
std::string_view textMember(const JsonValue& object, std::string_view key) {
  const JsonValue* v = object.get(key);
  return v != nullptr && v->isString() ? std::string_view(v->asString()) : std::string_view();
}

// Reads the "entries" object at the cursor into `entries`: members whose key
// starts with `prefix` and whose value is a string (another project's
// members, or junk, are skipped; a later non-string value of a key drops it).
bool readEntries(JsonCursor& c, const std::string& prefix, StateEntries& entries) {
  std::string scratch;
  return c.forEachMember([&](std::string_view key) {
    if (!key.starts_with(prefix)) return c.skipValue();
    std::string path(key.substr(prefix.size()));
    if (c.peekNonWs() != '"') {
      entries.erase(path);
      return c.skipValue();
    }
    c.eat();
    std::string_view value;
    if (!c.parseStringView(value, scratch)) return false;
    // Members come in key order, so the hint is nearly always right.
    entries.insert_or_assign(entries.end(), std::move(path), std::string(value));
    return true;
  });
}

// The checks in their order; the first failure is the reason. nullopt with
// entries filled (or empty) when the state is usable or absent.
std::optional<ColdReason> loadChecked(platform::Env& env, const std::string& stateDir,
                                      const std::string& projectId,
                                      const std::string& parserVersion,
                                      const std::string& policyVersion, StateEntries& entries,
                                      std::string& segmentDigest) {
  // The store's directories and files are read only as what the store itself
  // made them: a link, a pipe or a device there reads as missing.
  Result<platform::File, platform::OsError> cache = openCacheDir(env, stateDir);
  if (!cache.ok()) return std::nullopt;  // no state yet: cold without a reason
  Result<std::string, platform::OsError> checkpointBytes =
      readStoreFile(env, cache.value(), checkpointFileName(projectId), MAX_CHECKPOINT_BYTES);
  if (!checkpointBytes.ok()) return std::nullopt;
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
  Result<platform::File, platform::OsError> segments =
      env.openDirectoryAt(cache.value(), SEGMENTS_DIR_NAME);
  if (!segments.ok()) return ColdReason::SegmentMissing;
  Result<std::string, platform::OsError> segmentBytes =
      readStoreFile(env, segments.value(), segmentFileName(digest), MAX_SEGMENT_BYTES);
  if (!segmentBytes.ok()) return ColdReason::SegmentMissing;
  if (sha256Hex(segmentBytes.value()) != digest) return ColdReason::SegmentDigestMismatch;
  // The segment can hold hundreds of thousands of entries: read them straight
  // into the map instead of through a JsonValue tree. The answer is the same
  // as for the parsed document: any syntax error anywhere makes it corrupt,
  // only a top-level object's last "entries" object counts, and of repeated
  // keys the last one does.
  std::string_view text = segmentBytes.value();
  JsonCursor c(text);
  bool ok = true;
  if (c.peekNonWs() != '{') {
    ok = c.skipValue();
  } else {
    const std::string prefix = projectId + ":";
    ok = c.forEachMember([&](std::string_view key) {
      if (key != "entries") return c.skipValue();
      entries.clear();  // a later "entries" replaces an earlier one
      if (c.peekNonWs() != '{') return c.skipValue();
      return readEntries(c, prefix, entries);
    });
  }
  if (!ok || !c.finish()) return ColdReason::SegmentCorrupt;
  segmentDigest = std::move(digest);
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
  state.coldReason = loadChecked(env, stateDir, projectId, parserVersion, policyVersion,
                                 state.entries, state.segmentDigest);
  if (state.coldReason || state.entries.empty()) {
    state.entries.clear();
    state.segmentDigest.clear();
  }
  // Read after the checks on purpose: a commit in between moves the revision,
  // and this run's commit must then find itself superseded.
  state.baseRevision = readGraphRevision(env, stateDir, projectId);
  return state;
}

}  // namespace pelo::impact::store
