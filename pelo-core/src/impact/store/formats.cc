#include "impact/store/formats.h"

#include "base/json.h"
#include "base/utf8.h"
#include "impact/store/layout.h"

namespace pelo::impact::store {

namespace {

Failure<Error> notUtf8(std::string_view what) {
  return fail(Error{std::string(what) + " is not valid UTF-8"});
}

}  // namespace

std::vector<EntryView> viewsOf(const StateEntries& entries) {
  std::vector<EntryView> views;
  views.reserve(entries.size());
  for (const auto& [key, value] : entries)
    views.emplace_back(key, value);
  return views;
}

Result<std::string> serializeSegment(std::string_view projectId, const StateEntries& entries) {
  return serializeSegment(projectId, viewsOf(entries));
}

Result<std::string> serializeSegment(std::string_view projectId,
                                     std::span<const EntryView> entries) {
  if (!isValidUtf8(projectId)) return notUtf8("projectId");
  // Written directly rather than through a JsonObject: a segment can hold
  // hundreds of thousands of entries, already in key order in the map, and
  // the shared "{projectId}:" prefix keeps that order in the file.
  // Sized once: grown by doubling, a segment of tens of megabytes would touch
  // about twice its size in fresh memory and copy itself on the way.
  size_t plainBytes = 64;
  for (const auto& [key, value] : entries)
    plainBytes += projectId.size() + key.size() + value.size() + 8;
  std::string out;
  out.reserve(plainBytes);
  out += "{\"entries\":{";
  // One buffer for every "{projectId}:{key}", so that no entry allocates.
  std::string prefixed = std::string(projectId) + ":";
  const size_t prefixBytes = prefixed.size();
  bool first = true;
  for (const auto& [key, value] : entries) {
    if (!isValidUtf8(key)) return notUtf8("an entry key");
    if (!isValidUtf8(value)) return notUtf8("the entry value of " + std::string(key));
    if (!first) out += ',';
    first = false;
    prefixed.resize(prefixBytes);
    prefixed += key;
    appendJsonString(prefixed, out);
    out += ':';
    appendJsonString(value, out);
  }
  out += "},\"producer\":";
  appendJsonString(PRODUCER, out);
  out += ",\"producerVersion\":";
  appendJsonString(PRODUCER_VERSION, out);
  out += ",\"schema\":";
  out += std::to_string(STATE_SCHEMA);
  out += '}';
  return out;
}

Result<std::string> serializeCheckpoint(const CheckpointFile& checkpoint) {
  const std::pair<const char*, const std::string*> texts[] = {
      {"parserVersion", &checkpoint.parserVersion}, {"policyVersion", &checkpoint.policyVersion},
      {"projectId", &checkpoint.projectId},         {"segmentSha256", &checkpoint.segmentSha256},
      {"snapshotId", &checkpoint.snapshotId},
  };
  JsonObject o;
  for (const auto& [key, text] : texts) {
    if (!isValidUtf8(*text)) return notUtf8(key);
    o.set(key, *text);
  }
  JsonArray history;
  for (const std::string& digest : checkpoint.segmentHistory) {
    if (!isValidUtf8(digest)) return notUtf8("segmentHistory");
    history.emplace_back(digest);
  }
  o.set("graphRevision", checkpoint.graphRevision);
  o.set("producer", PRODUCER);
  o.set("producerVersion", PRODUCER_VERSION);
  o.set("schema", STATE_SCHEMA);
  o.set("segment", "segments/" + segmentFileName(checkpoint.segmentSha256));
  o.set("segmentHistory", std::move(history));
  return toJson(JsonValue(std::move(o)));
}

uint64_t readGraphRevision(platform::Env& env, const std::string& stateDir,
                           const std::string& projectId) {
  Result<platform::File, platform::OsError> cache = openCacheDir(env, stateDir);
  return cache.ok() ? readGraphRevision(env, cache.value(), projectId) : 0;
}

uint64_t readGraphRevision(platform::Env& env, const platform::File& cache,
                           const std::string& projectId) {
  Result<std::string, platform::OsError> bytes =
      readStoreFile(env, cache, checkpointFileName(projectId), MAX_CHECKPOINT_BYTES);
  if (!bytes.ok()) return 0;
  Result<JsonValue> parsed = parseJson(bytes.value());
  if (!parsed.ok()) return 0;
  // The reader keeps non-negative integers unsigned; negatives, fractions and
  // integers beyond 64 bits come out as other kinds.
  const JsonValue* revision = parsed->get("graphRevision");
  return revision != nullptr && revision->isUnsigned() ? revision->asUnsigned() : 0;
}

}  // namespace pelo::impact::store
