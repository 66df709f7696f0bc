#include "impact/store/commit.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/sha256.h"
#include "impact/store/commit_lock.h"
#include "impact/store/layout.h"

namespace pelo::impact::store {

namespace {

CommitOutcome writeFailed(platform::OsError error) {
  CommitOutcome outcome;
  outcome.kind = CommitOutcome::Kind::WriteFailed;
  outcome.error = std::move(error);
  return outcome;
}

CommitOutcome outcomeOf(CommitOutcome::Kind kind) {
  CommitOutcome outcome;
  outcome.kind = kind;
  return outcome;
}

// A text that cannot be written as JSON, reported like an OS error so that
// every WriteFailed carries the same kind of detail.
platform::OsError serializationError(const Error& error) {
  platform::OsError e;
  e.text = error.message;
  return e;
}

// The history the new checkpoint carries: `digest` first, then the previous
// checkpoint's string elements without it, at most SEGMENT_HISTORY_MAX in all.
// An unreadable or malformed previous checkpoint contributes nothing.
std::vector<std::string> nextHistory(platform::Env& env, const platform::File& cache,
                                     const std::string& projectId, const std::string& digest) {
  std::vector<std::string> history{digest};
  Result<std::string, platform::OsError> bytes =
      readStoreFile(env, cache, checkpointFileName(projectId), MAX_CHECKPOINT_BYTES);
  if (!bytes.ok()) return history;
  Result<JsonValue> parsed = parseJson(bytes.value());
  if (!parsed.ok()) return history;
  const JsonValue* previous = parsed->get("segmentHistory");
  if (previous == nullptr || !previous->isArray()) return history;
  for (const JsonValue& element : previous->asArray()) {
    if (history.size() == SEGMENT_HISTORY_MAX) break;
    if (!element.isString() || element.asString() == digest) continue;
    history.push_back(element.asString());
  }
  return history;
}

// Makes sure segments/{digest}.json holds `bytes`. A segment already
// published is kept, but its modification time is refreshed before the lock
// is taken: an old segment that no checkpoint names any more could otherwise
// be collected by a concurrent garbage collection before our checkpoint names
// it, and the next load would go cold with "segment-missing".
// A segment verified by this run's load is taken as found without reading it
// again (hundreds of megabytes for the largest graphs): segments are only
// ever published whole under the name of their content, and if it has been
// collected since, the touch fails and it is written anew.
Result<void, platform::OsError> ensureSegment(platform::Env& env, const platform::File& segments,
                                              const std::string& digest, const std::string& bytes,
                                              const std::string& verifiedDigest) {
  std::string name = segmentFileName(digest);
  if (digest == verifiedDigest && env.touchAt(segments, name).ok()) return {};
  // Anything but a regular file under the name (a link, a pipe) is not
  // found, and the rename of the publication replaces the entry itself.
  Result<std::string, platform::OsError> existing =
      readStoreFile(env, segments, name, MAX_SEGMENT_BYTES);
  bool found = existing.ok() && sha256Hex(existing.value()) == digest;
  if (found && env.touchAt(segments, name).ok()) return {};
  Result<void, platform::OsError> published =
      publishFile(env, segments, segmentTempName(digest, writeToken(env)), name, bytes);
  // A found segment we may neither touch nor rewrite (another user's file in
  // a read-only directory) is still complete and correct: go on with it, and
  // leave the narrow collection race open rather than fail the commit.
  if (!published.ok() && found) return {};
  return published;
}

// The store's directories, opened for a commit.
struct StoreDirectories {
  platform::File cache;
  platform::File segments;
};

// Opens cache/ and cache/segments/, creating what is missing. Either may be a
// link planted by anyone who can write the state directory, to make the
// commit write elsewhere: both are opened without following a link, and one
// that is a link fails the commit. The state directory itself is the
// runner's choice and may be a link. A directory created here is flushed
// into its parent, as a published file is; a failed flush is no failure.
Result<StoreDirectories, platform::OsError> openStoreDirectories(platform::Env& env,
                                                                 const std::string& stateDir) {
  Result<platform::File, platform::OsError> cache = openCacheDir(env, stateDir);
  if (!cache.ok() && cache.error().notFound()) {
    // The state directory and its missing ancestors, then cache/ itself: a
    // link that appears there in between is refused by the open below.
    if (Result<void, platform::OsError> made = env.createDirectories(cacheDir(stateDir));
        !made.ok()) {
      return fail(made.error());
    }
    cache = openCacheDir(env, stateDir);
    if (cache.ok()) (void)env.syncDirectory(stateDir.empty() ? "." : stateDir);
  }
  if (!cache.ok()) return fail(cache.error());
  Result<platform::File, platform::OsError> segments =
      env.openDirectoryAt(cache.value(), SEGMENTS_DIR_NAME);
  if (!segments.ok() && segments.error().notFound()) {
    Result<void, platform::OsError> made = env.createDirectoryAt(cache.value(), SEGMENTS_DIR_NAME);
    if (!made.ok() && !made.error().exists()) return fail(made.error());
    segments = env.openDirectoryAt(cache.value(), SEGMENTS_DIR_NAME);
    if (segments.ok() && made.ok()) (void)env.syncOpenDirectory(cache.value());
  }
  if (!segments.ok()) return fail(segments.error());
  return StoreDirectories{std::move(cache).value(), std::move(segments).value()};
}

}  // namespace

Result<void, platform::OsError> publishFile(platform::Env& env, const platform::File& directory,
                                            const std::string& tempName,
                                            const std::string& finalName, std::string_view bytes) {
  // The temporary name can be guessed (process id and thread number), so
  // anyone who may write the directory can plant an entry under it: a
  // leftover of a crash, or a link (symbolic or hard) meant to make us write
  // elsewhere. Whatever is there is removed first (removing a link never
  // touches its target), and the file is then created exclusively, so an
  // entry planted in between fails the write instead of redirecting it.
  (void)env.removeFileAt(directory, tempName);  // usually there is none
  Result<platform::File, platform::OsError> file = env.createExclusiveAt(directory, tempName);
  if (!file.ok()) return fail(file.error());
  // A temporary file left by a failed write or flush stays: a temporary
  // segment is collected by age, and a temporary checkpoint never ends in
  // ".json", so nothing takes it for a checkpoint.
  if (Result<void, platform::OsError> written = file->writeAll(bytes); !written.ok()) {
    return written;
  }
  if (Result<void, platform::OsError> synced = file->sync(); !synced.ok()) return synced;
  file->close();
  if (Result<void, platform::OsError> moved = env.renameAt(directory, tempName, finalName);
      !moved.ok()) {
    (void)env.removeFileAt(directory, tempName);  // nothing refers to it
    return moved;
  }
  // The rename is durable only once the directory is; a failure here cannot
  // be acted upon and must not turn a published file into a failure.
  (void)env.syncOpenDirectory(directory);
  return {};
}

CommitOutcome commitProjectState(platform::Env& env, const CommitInput& input,
                                 const StateEntries& entries) {
  return commitProjectState(env, input, viewsOf(entries));
}

CommitOutcome commitProjectState(platform::Env& env, const CommitInput& input,
                                 std::span<const EntryView> entries) {
  Result<StoreDirectories, platform::OsError> dirs = openStoreDirectories(env, input.stateDir);
  if (!dirs.ok()) return writeFailed(dirs.error());
  const platform::File& cache = dirs->cache;
  std::string digest;
  // Touched as ensureSegment touches a segment it finds, so that garbage
  // collection sees it in use; if it cannot be, it is written as any other.
  if (input.entriesAsVerified && !input.verifiedSegmentDigest.empty() &&
      env.touchAt(dirs->segments, segmentFileName(input.verifiedSegmentDigest)).ok()) {
    digest = input.verifiedSegmentDigest;
  } else {
    Result<std::string, Error> segmentBytes = serializeSegment(input.projectId, entries);
    if (!segmentBytes.ok()) return writeFailed(serializationError(segmentBytes.error()));
    digest = sha256Hex(segmentBytes.value());
    if (Result<void, platform::OsError> published = ensureSegment(
            env, dirs->segments, digest, segmentBytes.value(), input.verifiedSegmentDigest);
        !published.ok()) {
      return writeFailed(published.error());
    }
  }
  // The segment is durable under its final name from here on; a crash leaves
  // it unreferenced and garbage collection takes it after a minute.

  std::string lockPath = commitLockPath(input.stateDir, input.projectId);
  std::string recordBytes = serializeLockRecord(makeLockRecord(env));
  sweepReclaimNames(env, lockPath);
  Result<CommitLock, LockNotAcquired> lock = acquireCommitLock(env, lockPath, recordBytes);
  if (!lock.ok()) {
    if (lock.error().createError) return writeFailed(*lock.error().createError);
    return outcomeOf(CommitOutcome::Kind::Locked);
  }

  CommitOutcome outcome = outcomeOf(CommitOutcome::Kind::Committed);
  if (readGraphRevision(env, cache, input.projectId) != input.baseRevision) {
    outcome = outcomeOf(CommitOutcome::Kind::Superseded);
  } else {
    CheckpointFile checkpoint;
    checkpoint.graphRevision = input.baseRevision + 1;
    checkpoint.parserVersion = input.parserVersion;
    checkpoint.policyVersion = input.policyVersion;
    checkpoint.projectId = input.projectId;
    checkpoint.segmentSha256 = digest;
    checkpoint.segmentHistory = nextHistory(env, cache, input.projectId, digest);
    checkpoint.snapshotId = input.snapshotId;
    Result<std::string, Error> checkpointBytes = serializeCheckpoint(checkpoint);
    if (!checkpointBytes.ok()) {
      outcome = writeFailed(serializationError(checkpointBytes.error()));
    } else if (Result<void, platform::OsError> published =
                   publishFile(env, cache, checkpointTempName(input.projectId, writeToken(env)),
                               checkpointFileName(input.projectId), checkpointBytes.value());
               !published.ok()) {
      outcome = writeFailed(published.error());
    } else {
      outcome.newRevision = checkpoint.graphRevision;
    }
  }
  releaseCommitLock(env, lock.value());
  return outcome;
}

}  // namespace pelo::impact::store
