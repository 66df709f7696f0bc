// The per-project commit lock: a lock file created exclusively, judged stale
// by its modification time, and broken or released only by moving it to a
// unique reclaim name and comparing contents. Used by commitProjectState on
// the request thread; nothing here reports an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/env.h"

namespace pelo::impact::store {

inline constexpr int LOCK_ATTEMPTS = 40;
inline constexpr uint64_t LOCK_RETRY_WAIT_MS = 25;
// A lock (and a reclaim name) is stale when its age is greater than this.
inline constexpr uint64_t LOCK_STALE_AFTER_MS = 10'000;
inline constexpr uint64_t RECLAIM_STALE_AFTER_MS = 10'000;
// A reclaim name's timestamp is believed up to this far in the future.
inline constexpr uint64_t RECLAIM_FUTURE_TOLERANCE_MS = 10'000;
// The environment variable recorded as the lock holder's host.
inline constexpr const char* LOCK_HOST_VARIABLE = "COMPUTERNAME";

// The content of a lock file: {"at":…,"host":…,"pid":…,"token":null}.
struct LockRecord {
  uint64_t at = 0;   // nowUnixMs when built
  std::string host;  // LOCK_HOST_VARIABLE; empty when unset or not valid UTF-8
  uint32_t pid = 0;
};

// Built once per commit, before the first attempt.
LockRecord makeLockRecord(platform::Env& env);
// Compact JSON, keys in byte order; the exact bytes written to the lock file.
std::string serializeLockRecord(const LockRecord& record);

// A held lock: its path and the bytes this commit wrote into it.
struct CommitLock {
  std::string path;
  std::string recordBytes;
};

// Deletes this lock's reclaim names that are older than
// RECLAIM_STALE_AFTER_MS (by the timestamp in the name when it is believable,
// else by the file's age). Never fails; every failure is ignored.
void sweepReclaimNames(platform::Env& env, const std::string& lockPath);

// Why acquisition gave up after LOCK_ATTEMPTS attempts.
struct LockNotAcquired {
  // Empty when the last attempt found the lock held (the outcome Locked).
  // Set when the last attempt could not create the lock file for another
  // reason (a read-only or full directory): no one holds the lock, the store
  // cannot be written, and the commit reports a write failure.
  std::optional<platform::OsError> createError;
};

// Up to LOCK_ATTEMPTS attempts, LOCK_RETRY_WAIT_MS apart, to create the lock
// file exclusively with `recordBytes`, breaking a stale lock on the way.
// Returns the held lock, or why every attempt failed. An unreadable lock is
// never broken; a young one is always waited on.
Result<CommitLock, LockNotAcquired> acquireCommitLock(platform::Env& env,
                                                      const std::string& lockPath,
                                                      const std::string& recordBytes);

// Gives the lock up if the file still holds this lock's bytes; a lock that
// turns out to be someone else's is put back under the lock name (without
// overwriting a newer one). Never fails.
void releaseCommitLock(platform::Env& env, const CommitLock& lock);

}  // namespace pelo::impact::store
