// The digest cache: this machine's record of the digests impact computed last
// time, each beside the status of the file it was computed from, so that a
// file whose status proves it unchanged is not read again. One file per
// project and host in the state directory's cache/, never part of the
// checkpoint or segment formats: other hosts and other builds never read it,
// and a missing, damaged or foreign one only costs the reading it saves.
// Loaded and saved on the request thread; a loaded cache is read-only and may
// be shared by the hashing workers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/env.h"

namespace pelo::impact::store {

// What a file's status says about its content: the same stamp now as when
// the digest was computed means the same bytes, provided the stamp was
// settled (see isSettled).
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t sizeBytes = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  static FileStamp of(const platform::FileStatus& status);
  bool operator==(const FileStamp&) const = default;
};

// How far apart two writes to a file must be for their times to differ, on
// every file system in use, plus the lag of the kernel's coarse clock that
// stamps them: FAT keeps modification times in steps of two seconds.
inline constexpr int64_t TIMESTAMP_GRANULARITY_NS = 3'000'000'000;

// The racy-file rule. A file written in the same tick in which it was read
// keeps its stamp through a second write of the same size, so a stamp proves
// nothing unless both its times are older than `recordedAtNs` (a clock
// reading taken before the file's status was) by more than the granularity.
// Only settled stamps are saved, and only settled stamps are believed. A
// stamp without an inode or a change time (a system that has none) never is.
bool isSettled(const FileStamp& stamp, int64_t recordedAtNs);

// Whose cache a file is: a file made for another host (inodes mean nothing
// there), project or workspace root is foreign and never believed.
struct DigestCacheOwner {
  std::string host;       // Env::hostName()
  std::string projectId;  // already validated by the impact request
  std::string root;       // the canonical workspace root the paths are below
};

// One file's recorded digest. `path` and `digest` (32 raw bytes) point into
// the cache that holds the entry.
struct CachedDigest {
  std::string_view path;
  FileStamp stamp;
  std::string_view digest;
};

class DigestCache {
 public:
  // The owner's cache file in stateDir/cache, read as the store reads its own
  // files (never through a link, never a pipe, bounded). Empty when the file
  // is missing, unreadable, damaged (its checksum, structure or path order
  // wrong) or foreign. Never fails.
  static DigestCache load(platform::Env& env, const std::string& stateDir,
                          const DigestCacheOwner& owner);

  // Ascending by path bytes.
  const std::vector<CachedDigest>& entries() const { return entries_; }
  // The clock reading the stamps were judged settled against.
  int64_t recordedAtNs() const { return recordedAtNs_; }

  // For each of `paths` (ascending by bytes, no duplicates) the index of its
  // entry, or NO_ENTRY.
  static constexpr uint32_t NO_ENTRY = UINT32_MAX;
  std::vector<uint32_t> indexesOf(std::span<const std::string_view> paths) const;

 private:
  std::string bytes_;
  std::vector<CachedDigest> entries_;
  int64_t recordedAtNs_ = 0;
};

// One entry to save: `digest` as 64 lower-case hexadecimal digits.
struct DigestRecord {
  std::string_view path;
  FileStamp stamp;
  std::string_view digest;
};

// The file's bytes: the owner, the moment, the records (ascending by path,
// all settled against recordedAtNs) and a SHA-256 of all that. Numbers in
// this machine's byte order; no other machine reads them.
std::string serializeDigestCache(const DigestCacheOwner& owner, int64_t recordedAtNs,
                                 std::span<const DigestRecord> records);

// Replaces the owner's cache file with these records, as every store file is
// written (a temporary file, flushed, renamed over the final name). Writes
// nothing and fails when stateDir/cache does not exist or is a link: the
// cache never creates the state directory; a commit does.
Result<void, platform::OsError> saveDigestCache(platform::Env& env, const std::string& stateDir,
                                                const DigestCacheOwner& owner,
                                                int64_t recordedAtNs,
                                                std::span<const DigestRecord> records);

}  // namespace pelo::impact::store
