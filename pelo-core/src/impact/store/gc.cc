#include "impact/store/gc.h"

#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/json.h"
#include "impact/store/layout.h"

namespace pelo::impact::store {

namespace {

using NameSet = std::unordered_set<std::string>;

// Adds every segment file name a checkpoint names, as current or in its history.
void addCheckpointReferences(const JsonValue& checkpoint, NameSet& referenced) {
  if (const JsonValue* current = checkpoint.get("segmentSha256");
      current != nullptr && current->isString()) {
    referenced.insert(segmentFileName(current->asString()));
  }
  const JsonValue* history = checkpoint.get("segmentHistory");
  if (history == nullptr || !history->isArray()) return;
  for (const JsonValue& element : history->asArray()) {
    if (element.isString()) referenced.insert(segmentFileName(element.asString()));
  }
}

std::optional<JsonValue> readJsonFile(platform::Env& env, const std::string& path) {
  Result<std::string, platform::OsError> bytes = readFileBytes(env, path);
  if (!bytes.ok()) return std::nullopt;
  Result<JsonValue> parsed = parseJson(bytes.value());
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

void collectCheckpointReferences(platform::Env& env, const std::string& cache,
                                 NameSet& referenced) {
  Result<std::vector<platform::DirEntry>, platform::OsError> entries = env.listDirectory(cache);
  if (!entries.ok()) return;
  for (const platform::DirEntry& entry : entries.value()) {
    // Byte comparison: both affixes are ASCII, so a name with invalid
    // sequences matches exactly when its text form would.
    std::string_view name = entry.name;
    if (!name.starts_with("checkpoint-") || !name.ends_with(".json")) continue;
    // Every project's checkpoints count: segments are shared by name.
    std::optional<JsonValue> checkpoint = readJsonFile(env, cache + "/" + entry.name);
    if (checkpoint && checkpoint->isObject()) addCheckpointReferences(*checkpoint, referenced);
  }
}

void collectLeases(platform::Env& env, const std::string& leases, NameSet& referenced) {
  Result<std::vector<platform::DirEntry>, platform::OsError> entries = env.listDirectory(leases);
  if (!entries.ok()) return;  // usually: the runner never wrote a lease
  for (const platform::DirEntry& entry : entries.value()) {
    std::string path = leases + "/" + entry.name;
    if (fileAgeMs(env, path) > LEASE_EXPIRY_MS) {
      (void)env.removeFile(path);  // expired; its segment is judged without it
      continue;
    }
    std::optional<JsonValue> lease = readJsonFile(env, path);
    if (!lease) continue;  // a young lease being written, or a foreign file: left alone
    if (const JsonValue* pinned = lease->get("segmentSha256");
        pinned != nullptr && pinned->isString()) {
      referenced.insert(segmentFileName(pinned->asString()));
    }
  }
}

}  // namespace

void collectStateGarbage(platform::Env& env, const std::string& stateDir) {
  NameSet referenced;
  collectCheckpointReferences(env, cacheDir(stateDir), referenced);
  collectLeases(env, leasesDir(stateDir), referenced);

  std::string segments = segmentsDir(stateDir);
  Result<std::vector<platform::DirEntry>, platform::OsError> entries = env.listDirectory(segments);
  if (!entries.ok()) return;
  for (const platform::DirEntry& entry : entries.value()) {
    if (referenced.contains(entry.name)) continue;
    // Every entry alike, temporary segments included. The minute of grace
    // covers a commit between publishing its segment and its checkpoint.
    std::string path = segments + "/" + entry.name;
    if (fileAgeMs(env, path) >= UNREFERENCED_SEGMENT_MIN_AGE_MS) {
      (void)env.removeFile(path);  // another collector may have been first
    }
  }
}

}  // namespace pelo::impact::store
