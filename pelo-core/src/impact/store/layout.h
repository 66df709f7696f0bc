// Where everything lives in an impact state directory, how the store reads
// its own files there, and the clock, file ages, reclaim names and write
// tokens that every store step judges by.
// Used by the rest of the store and by the impact operation. Any thread: the
// two counters behind makeReclaimName and writeToken are process-wide atomics.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/env.h"

namespace pelo::impact::store {

// fileAgeMs of a file whose age cannot be determined: older than every threshold.
inline constexpr uint64_t AGE_UNKNOWN = std::numeric_limits<uint64_t>::max();

// Paths under the state directory. `stateDir` is used as the request gave it
// (a relative one is relative to the current directory); `projectId` must
// already have passed the impact request's projectId rule, so it is embedded
// verbatim. Everything lives under stateDir/cache.
std::string cacheDir(const std::string& stateDir);
std::string segmentsDir(const std::string& stateDir);  // cache/segments
std::string leasesDir(const std::string& stateDir);    // cache/leases
// The names of the two subdirectories inside cache/.
inline constexpr const char* SEGMENTS_DIR_NAME = "segments";
inline constexpr const char* LEASES_DIR_NAME = "leases";
// cache/checkpoint-{projectId}.json
std::string checkpointPath(const std::string& stateDir, const std::string& projectId);
// cache/checkpoint-{projectId}.lock
std::string commitLockPath(const std::string& stateDir, const std::string& projectId);
// cache/segments/{digest}.json. `digest` is taken as text as found; callers
// that got it from a file check it with isSafeSegmentName first.
std::string segmentPath(const std::string& stateDir, const std::string& digest);

// File names inside cache/ and cache/segments/: "checkpoint-{projectId}.json",
// "checkpoint-{projectId}.{token}.tmp", "{digest}.json", "{digest}.{token}.tmp".
std::string checkpointFileName(std::string_view projectId);
std::string checkpointTempName(std::string_view projectId, std::string_view token);
std::string segmentFileName(std::string_view digest);
std::string segmentTempName(std::string_view digest, std::string_view token);

// "digests-{projectId}@{host}.bin" and "digests-{projectId}@{host}.{token}.tmp":
// the digest cache of one project on one host (digest_cache.h). The host
// name is kept to letters, digits, '.', '_' and '-' (anything else becomes
// '_') and to 64 characters; the file itself says whose it is exactly. '@'
// never occurs in a projectId, so two projects never share a name; neither
// name is a checkpoint's or a segment's, so garbage collection never looks
// at them.
std::string digestCacheFileName(std::string_view projectId, std::string_view host);
std::string digestCacheTempName(std::string_view projectId, std::string_view host,
                                std::string_view token);

// False for a digest text that would leave the segments directory or name
// something else than the file it spells: one holding '/', '\\' or a NUL
// byte, and "." or "..". Such a text is never turned into a path.
bool isSafeSegmentName(std::string_view digest);

// True for the names the store itself gives entries of the segments
// directory: "{digest}.json" and "{digest}.{pid}.ThreadId{n}.tmp", the
// digest 64 lower-case hexadecimal digits, pid and n decimal. Garbage
// collection deletes nothing else there.
bool isStoreSegmentEntryName(std::string_view name);

// Whole milliseconds since 1970-01-01T00:00:00Z, truncated; 0 before 1970.
uint64_t nowUnixMs(platform::Env& env);

// Whole milliseconds since the entry `path` itself (a link's own time, not
// its target's) was last modified, truncated. AGE_UNKNOWN when its status
// cannot be read or its modification time lies in the future.
uint64_t fileAgeMs(platform::Env& env, const std::string& path);
// The same for the entry `name` inside the open directory `directory`.
uint64_t fileAgeMsAt(platform::Env& env, const platform::File& directory, const std::string& name);
// The same for an entry whose status the caller has read.
uint64_t fileAgeMs(platform::Env& env, const platform::FileStatus& status);

// `path` + ".reclaim.{pid}.{nowUnixMs}.{n}", n a process-wide counter that
// starts at 0, so two names made by one process never coincide.
std::string makeReclaimName(platform::Env& env, const std::string& path);

// "{pid}.ThreadId{n}", n a positive number fixed for the calling thread.
// Temporary files carry it, so no two writers in any process share one.
std::string writeToken(platform::Env& env);

// How much of each of its own files the store reads at most. Anyone who may
// write to the state directory may put anything there, so every read is
// bounded by what the file's format can hold; a larger file is treated like
// one that cannot be read.
//
// A checkpoint holds the request's texts (projectId, versions, snapshotId)
// once each, written with no more escapes than the request needed for them,
// plus three digests and a few keys: the request's limit (67,108,864 bytes,
// checked where both are known, in impact/impact.cc) and a margin.
inline constexpr uint64_t MAX_CHECKPOINT_BYTES = 67'108'864 + 65'536;
// A lock record: two numbers, null and the host name from one environment
// variable.
inline constexpr uint64_t MAX_LOCK_BYTES = uint64_t{1} << 20;
// A lease is a small object naming one segment.
inline constexpr uint64_t MAX_LEASE_BYTES = uint64_t{1} << 20;
// A segment holds one entry per hashed file: its path (from the request, at
// most 64 MiB of them in all, or from the last segment) behind the projectId,
// and a 64-digit digest. The largest graphs (400,000 nodes) come to a few
// hundred megabytes; 1 GiB leaves room for them and still refuses a device or
// a planted giant. A segment beyond it is missing to the load and written
// anew by the next commit.
inline constexpr uint64_t MAX_SEGMENT_BYTES = uint64_t{1} << 30;
// A digest cache holds about a hundred bytes per hashed file beside its path
// and the owner's texts; the same bound as a segment serves.
inline constexpr uint64_t MAX_DIGEST_CACHE_BYTES = uint64_t{1} << 30;

// The store's own directory cache/ under `stateDir`, opened without following
// a link at "cache" itself (the state directory may be one). Fails when it
// is missing, a link, or not a directory.
Result<platform::File, platform::OsError> openCacheDir(platform::Env& env,
                                                       const std::string& stateDir);

// The store's own file `name` inside `directory`, read whole when it is a
// regular file of at most `maxBytes`. A link (never followed), FIFO (never
// waited on), device, directory or larger file is refused with an error that
// says which; every caller treats a refusal as a file it cannot read.
Result<std::string, platform::OsError> readStoreFile(platform::Env& env,
                                                     const platform::File& directory,
                                                     const std::string& name, uint64_t maxBytes);
// The same for the file at `path`: links in its directories are followed, a
// link as its last component is refused.
Result<std::string, platform::OsError> readStoreFile(platform::Env& env, const std::string& path,
                                                     uint64_t maxBytes);

}  // namespace pelo::impact::store
