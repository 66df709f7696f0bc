// Where everything lives in an impact state directory, and the clock, file
// ages, reclaim names and write tokens that every store step judges by.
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

// False for a digest text that would leave the segments directory or name
// something else than the file it spells: one holding '/', '\\' or a NUL
// byte, and "." or "..". Such a text is never turned into a path.
bool isSafeSegmentName(std::string_view digest);

// Whole milliseconds since 1970-01-01T00:00:00Z, truncated; 0 before 1970.
uint64_t nowUnixMs(platform::Env& env);

// Whole milliseconds since the file (links followed) was last modified,
// truncated. AGE_UNKNOWN when its status cannot be read or its modification
// time lies in the future.
uint64_t fileAgeMs(platform::Env& env, const std::string& path);

// `path` + ".reclaim.{pid}.{nowUnixMs}.{n}", n a process-wide counter that
// starts at 0, so two names made by one process never coincide.
std::string makeReclaimName(platform::Env& env, const std::string& path);

// "{pid}.ThreadId{n}", n a positive number fixed for the calling thread.
// Temporary files carry it, so no two writers in any process share one.
std::string writeToken(platform::Env& env);

// The whole file, read without a size limit. Fails when it cannot be opened
// or a read fails (a directory or a FIFO without a writer fails too).
Result<std::string, platform::OsError> readFileBytes(platform::Env& env, const std::string& path);

}  // namespace pelo::impact::store
