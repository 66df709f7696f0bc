#include "impact/store/commit_lock.h"

#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/path.h"
#include "base/utf8.h"
#include "impact/store/layout.h"

namespace pelo::impact::store {

namespace {

// The directory that holds `path`, as a path that can be listed.
std::string directoryOf(std::string_view path) {
  std::string_view directory = splitPath(path).directory;
  if (!directory.empty()) return std::string(directory);
  return path.starts_with('/') ? "/" : ".";
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Decimal digits to a number; false when it does not fit 64 bits.
bool parseDecimal(std::string_view s, uint64_t& out) {
  uint64_t value = 0;
  for (char c : s) {
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

// The age of a reclaim name: by the timestamp it carries when that is
// believable, otherwise by the file's own modification time.
uint64_t reclaimAgeMs(platform::Env& env, std::string_view rest, const std::string& path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = rest.find('.', start);
    parts.push_back(rest.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  uint64_t now = nowUnixMs(env);
  uint64_t stampMs = 0;
  if (parts.size() >= 3 && allDigits(parts[0]) && allDigits(parts[1]) &&
      parseDecimal(parts[1], stampMs) && stampMs <= now + RECLAIM_FUTURE_TOLERANCE_MS) {
    return stampMs > now ? 0 : now - stampMs;
  }
  return fileAgeMs(env, path);
}

// Puts a lock that is not ours back under its name. The link fails harmlessly
// when yet another lock holds the name by now; either way the moved name goes.
void restoreLock(platform::Env& env, const std::string& movedPath, const std::string& lockPath) {
  (void)env.hardLink(movedPath, lockPath);  // never overwrites a newer lock
  (void)env.removeFile(movedPath);          // a leftover is swept by a later commit
}

}  // namespace

LockRecord makeLockRecord(platform::Env& env) {
  LockRecord record;
  record.at = nowUnixMs(env);
  std::optional<std::string> host = env.getEnv(LOCK_HOST_VARIABLE);
  if (host && isValidUtf8(*host)) record.host = std::move(*host);
  record.pid = env.processId();
  return record;
}

std::string serializeLockRecord(const LockRecord& record) {
  JsonObject o;
  o.set("at", record.at);
  o.set("host", record.host);
  o.set("pid", record.pid);
  o.set("token", nullptr);
  return toJson(JsonValue(std::move(o)));
}

void sweepReclaimNames(platform::Env& env, const std::string& lockPath) {
  std::string prefix = std::string(baseName(lockPath)) + ".reclaim.";
  std::string dir = directoryOf(lockPath);
  Result<std::vector<platform::DirEntry>, platform::OsError> entries = env.listDirectory(dir);
  if (!entries.ok()) return;
  for (const platform::DirEntry& entry : entries.value()) {
    // Names are compared as bytes: the prefix is ASCII, so a name with
    // invalid sequences matches exactly when its text form would.
    if (!std::string_view(entry.name).starts_with(prefix)) continue;
    std::string path = joinPath(dir, entry.name);
    std::string_view rest = std::string_view(entry.name).substr(prefix.size());
    if (reclaimAgeMs(env, rest, path) > RECLAIM_STALE_AFTER_MS) {
      (void)env.removeFile(path);  // another sweeper may have been first
    }
  }
}

Result<CommitLock, LockNotAcquired> acquireCommitLock(platform::Env& env,
                                                      const std::string& lockPath,
                                                      const std::string& recordBytes) {
  LockNotAcquired failure;
  for (int attempt = 0; attempt < LOCK_ATTEMPTS; ++attempt) {
    Result<platform::File, platform::OsError> created = env.createExclusive(lockPath);
    if (created.ok()) {
      // A failed write is not a failed lock: an empty or partial lock file
      // goes stale like any other, and our release will not recognise it.
      (void)created->writeAll(recordBytes);
      created->close();
      return CommitLock{lockPath, recordBytes};
    }
    // Every failed creation is retried (some systems refuse to create a name
    // whose old file is still being deleted), but when the last one failed
    // for another reason than an existing lock, nobody holds the lock: the
    // directory cannot be written, which is not contention.
    failure.createError.reset();
    if (!created.error().exists()) failure.createError = created.error();
    Result<std::string, platform::OsError> seen = readStoreFile(env, lockPath, MAX_LOCK_BYTES);
    if (!seen.ok() || fileAgeMs(env, lockPath) <= LOCK_STALE_AFTER_MS) {
      // Unreadable locks are never broken (a link, a pipe or a device in the
      // lock's place counts as unreadable); young ones are waited on, whoever
      // holds them: we cannot tell whether a process elsewhere still runs.
      env.sleepForMs(LOCK_RETRY_WAIT_MS);
      continue;
    }
    // Move a stale lock aside before deleting it. Deleting in place could
    // remove a lock created in between: 1. we read the stale lock; 2. another
    // process breaks it and creates a fresh one; 3. we delete "the stale
    // lock", now the fresh one. After the move we compare contents, and link
    // a fresh lock back under its name.
    std::string moved = makeReclaimName(env, lockPath);
    if (!env.rename(lockPath, moved).ok()) {
      env.sleepForMs(LOCK_RETRY_WAIT_MS);
      continue;
    }
    Result<std::string, platform::OsError> movedBytes = readStoreFile(env, moved, MAX_LOCK_BYTES);
    if (movedBytes.ok() && movedBytes.value() == seen.value()) {
      (void)env.removeFile(moved);  // a leftover is swept by a later commit
      continue;                     // the stale lock is gone: try again at once
    }
    restoreLock(env, moved, lockPath);
    env.sleepForMs(LOCK_RETRY_WAIT_MS);
  }
  return fail(std::move(failure));
}

void releaseCommitLock(platform::Env& env, const CommitLock& lock) {
  Result<std::string, platform::OsError> seen = readStoreFile(env, lock.path, MAX_LOCK_BYTES);
  if (!seen.ok() || seen.value() != lock.recordBytes) return;  // broken and taken by another
  // Moved first for the same reason as a stale lock: between our read and a
  // delete in place, another process could have broken ours and taken the name.
  std::string moved = makeReclaimName(env, lock.path);
  if (!env.rename(lock.path, moved).ok()) return;  // stays and goes stale in 10 s
  Result<std::string, platform::OsError> movedBytes = readStoreFile(env, moved, MAX_LOCK_BYTES);
  if (!movedBytes.ok() || movedBytes.value() == lock.recordBytes) {
    (void)env.removeFile(moved);  // a leftover is swept by a later commit
    return;
  }
  restoreLock(env, moved, lock.path);
}

}  // namespace pelo::impact::store
