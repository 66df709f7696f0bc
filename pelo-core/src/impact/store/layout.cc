/*
 * Builds the names and paths of the store's files under the state directory's cache/, opens and
 * reads those files, and tells how old they are. Path builders join directories with the same
 * file-name builders that callers use on their own inside an open directory, so both routes reach
 * the same file. Temporary names take the token from writeToken, and the garbage collector later
 * recognises segment names by their exact shape, so builder and recogniser must change together.
 * The only shared state is two atomic counters that keep generated names apart within a process.
 */
#include "impact/store/layout.h"

#include <atomic>

#include "base/path.h"
#include "workspace/file_bytes.h"

namespace pelo::impact::store {

namespace {

// 100-ns units per millisecond.
constexpr uint64_t TICKS_PER_MS = 10'000;

// Relaxed increments are enough for both counters: only the distinctness of the numbers matters,
// and no other data is published through them.
std::atomic<uint64_t> reclaimCounter{0};
std::atomic<uint64_t> threadCounter{0};

}  // namespace

std::string cacheDir(const std::string& stateDir) {
  return joinPath(stateDir, "cache");
}
std::string segmentsDir(const std::string& stateDir) {
  return joinPath(cacheDir(stateDir), SEGMENTS_DIR_NAME);
}
std::string leasesDir(const std::string& stateDir) {
  return joinPath(cacheDir(stateDir), LEASES_DIR_NAME);
}

std::string checkpointPath(const std::string& stateDir, const std::string& projectId) {
  return joinPath(cacheDir(stateDir), checkpointFileName(projectId));
}

std::string commitLockPath(const std::string& stateDir, const std::string& projectId) {
  return joinPath(cacheDir(stateDir), "checkpoint-" + projectId + ".lock");
}

std::string segmentPath(const std::string& stateDir, const std::string& digest) {
  return joinPath(segmentsDir(stateDir), segmentFileName(digest));
}

std::string checkpointFileName(std::string_view projectId) {
  return "checkpoint-" + std::string(projectId) + ".json";
}

// Ending in .tmp keeps a half-written checkpoint out of the collector's scan, which reads only
// names ending in .json.
std::string checkpointTempName(std::string_view projectId, std::string_view token) {
  return "checkpoint-" + std::string(projectId) + "." + std::string(token) + ".tmp";
}

std::string segmentFileName(std::string_view digest) {
  return std::string(digest) + ".json";
}

// With a token from writeToken this has the shape isStoreSegmentEntryName accepts; a different
// shape would leave abandoned temporaries uncollected.
std::string segmentTempName(std::string_view digest, std::string_view token) {
  return std::string(digest) + "." + std::string(token) + ".tmp";
}

namespace {

// The host is cut to 64 bytes and anything outside the plain set becomes an underscore, so
// "build/7" gives "build_7". Different hosts can therefore share a file name; DigestCache::load
// tells them apart by the full host stored inside the file.
std::string digestCacheStem(std::string_view projectId, std::string_view host) {
  constexpr size_t MAX_HOST_CHARS = 64;
  std::string name = "digests-" + std::string(projectId) + "@";
  for (char c : host.substr(0, MAX_HOST_CHARS)) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '_' || c == '-';
    name += plain ? c : '_';
  }
  return name;
}

}  // namespace

std::string digestCacheFileName(std::string_view projectId, std::string_view host) {
  return digestCacheStem(projectId, host) + ".bin";
}

std::string digestCacheTempName(std::string_view projectId, std::string_view host,
                                std::string_view token) {
  return digestCacheStem(projectId, host) + "." + std::string(token) + ".tmp";
}

bool isSafeSegmentName(std::string_view digest) {
  if (digest == "." || digest == "..") return false;
  // The explicit length 3 keeps the NUL in the searched set; built from the literal alone, the
  // view would end before it.
  return digest.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool isStoreSegmentEntryName(std::string_view name) {
  constexpr size_t DIGEST_CHARS = 64;
  // A name of exactly 64 characters has no suffix, so it is refused here too.
  if (name.size() <= DIGEST_CHARS) return false;
  for (char c : name.substr(0, DIGEST_CHARS)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  std::string_view rest = name.substr(DIGEST_CHARS);
  if (rest == ".json") return true;
  // ".{pid}.ThreadId{n}.tmp"
  auto digits = [](std::string_view& s) {
    size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9')
      ++n;
    s.remove_prefix(n);
    return n > 0;
  };
  auto literal = [](std::string_view& s, std::string_view text) {
    if (!s.starts_with(text)) return false;
    s.remove_prefix(text.size());
    return true;
  };
  return literal(rest, ".") && digits(rest) && literal(rest, ".ThreadId") && digits(rest) &&
         rest == ".tmp";
}

uint64_t nowUnixMs(platform::Env& env) {
  return env.wallClock100ns() / TICKS_PER_MS;
}

uint64_t fileAgeMs(platform::Env& env, const platform::FileStatus& status) {
  // Both clocks in 100-ns units, so the difference is truncated once.
  uint64_t now = env.wallClock100ns();
  int64_t mtime = status.mtime100ns;
  // Before 1970 the age is now plus the magnitude of mtime. Adding 1 before negating keeps the
  // smallest int64 from overflowing: with now 50,000 and mtime -20,000, 50,000 + 19,999 + 1 gives
  // 7 ms.
  if (mtime < 0) return (now + static_cast<uint64_t>(-(mtime + 1)) + 1) / TICKS_PER_MS;
  // A time in the future would wrap the unsigned subtraction below into a huge age.
  if (static_cast<uint64_t>(mtime) > now) return AGE_UNKNOWN;
  return (now - static_cast<uint64_t>(mtime)) / TICKS_PER_MS;
}

uint64_t fileAgeMs(platform::Env& env, const std::string& path) {
  Result<platform::FileStatus, platform::OsError> st = env.linkStatus(path);
  return st.ok() ? fileAgeMs(env, st.value()) : AGE_UNKNOWN;
}

uint64_t fileAgeMsAt(platform::Env& env, const platform::File& directory, const std::string& name) {
  Result<platform::FileStatus, platform::OsError> st = env.linkStatusAt(directory, name);
  return st.ok() ? fileAgeMs(env, st.value()) : AGE_UNKNOWN;
}

std::string makeReclaimName(platform::Env& env, const std::string& path) {
  uint64_t n = reclaimCounter.fetch_add(1, std::memory_order_relaxed);
  return path + ".reclaim." + std::to_string(env.processId()) + "." +
         std::to_string(nowUnixMs(env)) + "." + std::to_string(n);
}

std::string writeToken(platform::Env& env) {
  // Numbered once per thread, from 1, at its first call; later calls on that thread return the
  // same token, so one thread reuses its temporary name for the same target.
  thread_local uint64_t threadNumber = threadCounter.fetch_add(1, std::memory_order_relaxed) + 1;
  return std::to_string(env.processId()) + ".ThreadId" + std::to_string(threadNumber);
}

Result<platform::File, platform::OsError> openCacheDir(platform::Env& env,
                                                       const std::string& stateDir) {
  return env.openDirectoryNoFollow(cacheDir(stateDir));
}

Result<std::string, platform::OsError> readStoreFile(platform::Env& env,
                                                     const platform::File& directory,
                                                     const std::string& name, uint64_t maxBytes) {
  // The open refuses a link and does not wait on a FIFO; the read refuses
  // everything but a regular file before reading a byte.
  Result<platform::File, platform::OsError> file = env.openReadAt(directory, name);
  if (!file.ok()) return fail(file.error());
  return workspace::readRegularFile(file.value(), maxBytes);
}

Result<std::string, platform::OsError> readStoreFile(platform::Env& env, const std::string& path,
                                                     uint64_t maxBytes) {
  Result<platform::File, platform::OsError> file = env.openReadNoFollow(path);
  if (!file.ok()) return fail(file.error());
  return workspace::readRegularFile(file.value(), maxBytes);
}

}  // namespace pelo::impact::store
