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

// The JSON value of the store file `name` in `directory`, read as
// readStoreFile reads it (never through a link, never from a pipe or device).
std::optional<JsonValue> readJsonFile(platform::Env& env, const platform::File& directory,
                                      const std::string& name, uint64_t maxBytes) {
  Result<std::string, platform::OsError> bytes = readStoreFile(env, directory, name, maxBytes);
  if (!bytes.ok()) return std::nullopt;
  Result<JsonValue> parsed = parseJson(bytes.value());
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

void collectCheckpointReferences(platform::Env& env, const platform::File& cache,
                                 NameSet& referenced) {
  Result<std::vector<platform::DirEntry>, platform::OsError> entries = env.listDirectoryAt(cache);
  if (!entries.ok()) return;
  for (const platform::DirEntry& entry : entries.value()) {
    // Byte comparison: both affixes are ASCII, so a name with invalid
    // sequences matches exactly when its text form would.
    std::string_view name = entry.name;
    if (!name.starts_with("checkpoint-") || !name.ends_with(".json")) continue;
    // Every project's checkpoints count: segments are shared by name.
    std::optional<JsonValue> checkpoint =
        readJsonFile(env, cache, entry.name, MAX_CHECKPOINT_BYTES);
    if (checkpoint && checkpoint->isObject()) addCheckpointReferences(*checkpoint, referenced);
  }
}

void collectLeases(platform::Env& env, const platform::File& leases, NameSet& referenced) {
  Result<std::vector<platform::DirEntry>, platform::OsError> entries = env.listDirectoryAt(leases);
  if (!entries.ok()) return;
  for (const platform::DirEntry& entry : entries.value()) {
    // The runner writes leases under any name, so any file or link may be
    // one; a directory, pipe or device is none and is left alone. A link
    // is judged by its own age, and expiring it removes the link only.
    Result<platform::FileStatus, platform::OsError> st = env.linkStatusAt(leases, entry.name);
    if (st.ok() && st->kind != platform::FileKind::Regular &&
        st->kind != platform::FileKind::Symlink) {
      continue;
    }
    if ((st.ok() ? fileAgeMs(env, st.value()) : AGE_UNKNOWN) > LEASE_EXPIRY_MS) {
      (void)env.removeFileAt(leases, entry.name);  // expired; its segment is judged without it
      continue;
    }
    std::optional<JsonValue> lease = readJsonFile(env, leases, entry.name, MAX_LEASE_BYTES);
    if (!lease) continue;  // a young lease being written, or a foreign file: left alone
    if (const JsonValue* pinned = lease->get("segmentSha256");
        pinned != nullptr && pinned->isString()) {
      referenced.insert(segmentFileName(pinned->asString()));
    }
  }
}

}  // namespace

void collectStateGarbage(platform::Env& env, const std::string& stateDir) {
  // Every directory is opened without following a link, and every entry is
  // judged and deleted by its name inside the open directory: a link put in
  // place of cache/, segments/ or leases/ never leads a deletion elsewhere.
  Result<platform::File, platform::OsError> cache = openCacheDir(env, stateDir);
  if (!cache.ok()) return;
  NameSet referenced;
  collectCheckpointReferences(env, cache.value(), referenced);
  // Usually missing: the runner never wrote a lease.
  if (Result<platform::File, platform::OsError> leases =
          env.openDirectoryAt(cache.value(), LEASES_DIR_NAME);
      leases.ok()) {
    collectLeases(env, leases.value(), referenced);
  }

  Result<platform::File, platform::OsError> segments =
      env.openDirectoryAt(cache.value(), SEGMENTS_DIR_NAME);
  if (!segments.ok()) return;
  Result<std::vector<platform::DirEntry>, platform::OsError> entries =
      env.listDirectoryAt(segments.value());
  if (!entries.ok()) return;
  for (const platform::DirEntry& entry : entries.value()) {
    // Only what the store itself names there, temporary segments included;
    // anything else someone put there is not ours to delete.
    if (referenced.contains(entry.name) || !isStoreSegmentEntryName(entry.name)) continue;
    // The minute of grace covers a commit between publishing its segment
    // and its checkpoint.
    if (fileAgeMsAt(env, segments.value(), entry.name) >= UNREFERENCED_SEGMENT_MIN_AGE_MS) {
      // Another collector may have been first.
      (void)env.removeFileAt(segments.value(), entry.name);
    }
  }
}

}  // namespace pelo::impact::store
