#include "impact/store/layout.h"

#include <atomic>

namespace pelo::impact::store {

namespace {

// 100-ns units per millisecond.
constexpr uint64_t TICKS_PER_MS = 10'000;

std::atomic<uint64_t> reclaimCounter{0};
std::atomic<uint64_t> threadCounter{0};

// Joins like a path library would: an empty directory means the current
// one, and a trailing '/' is not doubled. Anything else is used unchanged.
std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out = dir;
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace

std::string cacheDir(const std::string& stateDir) {
  return join(stateDir, "cache");
}
std::string segmentsDir(const std::string& stateDir) {
  return cacheDir(stateDir) + "/segments";
}
std::string leasesDir(const std::string& stateDir) {
  return cacheDir(stateDir) + "/leases";
}

std::string checkpointPath(const std::string& stateDir, const std::string& projectId) {
  return cacheDir(stateDir) + "/" + checkpointFileName(projectId);
}

std::string commitLockPath(const std::string& stateDir, const std::string& projectId) {
  return cacheDir(stateDir) + "/checkpoint-" + projectId + ".lock";
}

std::string segmentPath(const std::string& stateDir, const std::string& digest) {
  return segmentsDir(stateDir) + "/" + segmentFileName(digest);
}

std::string checkpointFileName(std::string_view projectId) {
  return "checkpoint-" + std::string(projectId) + ".json";
}

std::string checkpointTempName(std::string_view projectId, std::string_view token) {
  return "checkpoint-" + std::string(projectId) + "." + std::string(token) + ".tmp";
}

std::string segmentFileName(std::string_view digest) {
  return std::string(digest) + ".json";
}

std::string segmentTempName(std::string_view digest, std::string_view token) {
  return std::string(digest) + "." + std::string(token) + ".tmp";
}

bool isSafeSegmentName(std::string_view digest) {
  if (digest == "." || digest == "..") return false;
  return digest.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

uint64_t nowUnixMs(platform::Env& env) {
  return env.wallClock100ns() / TICKS_PER_MS;
}

uint64_t fileAgeMs(platform::Env& env, const std::string& path) {
  Result<platform::FileStatus, platform::OsError> st = env.status(path);
  if (!st.ok()) return AGE_UNKNOWN;
  // Both clocks in 100-ns units, so the difference is truncated once.
  uint64_t now = env.wallClock100ns();
  int64_t mtime = st->mtime100ns;
  if (mtime < 0) return (now + static_cast<uint64_t>(-(mtime + 1)) + 1) / TICKS_PER_MS;
  if (static_cast<uint64_t>(mtime) > now) return AGE_UNKNOWN;
  return (now - static_cast<uint64_t>(mtime)) / TICKS_PER_MS;
}

std::string makeReclaimName(platform::Env& env, const std::string& path) {
  uint64_t n = reclaimCounter.fetch_add(1, std::memory_order_relaxed);
  return path + ".reclaim." + std::to_string(env.processId()) + "." +
         std::to_string(nowUnixMs(env)) + "." + std::to_string(n);
}

std::string writeToken(platform::Env& env) {
  thread_local uint64_t threadNumber = threadCounter.fetch_add(1, std::memory_order_relaxed) + 1;
  return std::to_string(env.processId()) + ".ThreadId" + std::to_string(threadNumber);
}

Result<std::string, platform::OsError> readFileBytes(platform::Env& env, const std::string& path) {
  Result<platform::File, platform::OsError> file = env.openRead(path);
  if (!file.ok()) return fail(file.error());
  std::string bytes;
  Result<platform::FileStatus, platform::OsError> st = file->status();
  if (st.ok() && st->kind == platform::FileKind::Regular) bytes.reserve(st->sizeBytes);
  char buffer[65536];
  for (;;) {
    Result<size_t, platform::OsError> n = file->read(buffer, sizeof buffer);
    if (!n.ok()) return fail(n.error());
    if (n.value() == 0) return bytes;
    bytes.append(buffer, n.value());
  }
}

}  // namespace pelo::impact::store
