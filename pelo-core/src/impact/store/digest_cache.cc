#include "impact/store/digest_cache.h"

#include <cstring>

#include "base/sha256.h"
#include "impact/store/commit.h"
#include "impact/store/layout.h"

namespace pelo::impact::store {

namespace {

// "pelo digest cache", format 1. A change of layout changes the magic, so a
// file of another build is foreign rather than misread.
constexpr std::string_view MAGIC = "PDCACHE1";
constexpr size_t RAW_DIGEST_BYTES = 32;
constexpr size_t CHECKSUM_CHARS = 64;  // the SHA-256 of what precedes it, in hex

template <class T>
void put(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

void putText(std::string& out, std::string_view text) {
  put<uint32_t>(out, static_cast<uint32_t>(text.size()));
  out.append(text);
}

// Reads the file front to back; every read past the end fails and leaves
// the reader failed, so a truncated or mangled file is refused whole.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  bool ok() const { return ok_; }
  bool atEnd() const { return rest_.empty(); }

  template <class T>
  T get() {
    T value{};
    if (take(sizeof(T), [&](const char* p) { std::memcpy(&value, p, sizeof(T)); })) return value;
    return T{};
  }
  std::string_view bytes(size_t size) {
    std::string_view out;
    take(size, [&](const char* p) { out = std::string_view(p, size); });
    return out;
  }
  std::string_view text() { return bytes(get<uint32_t>()); }

 private:
  template <class F>
  bool take(size_t size, F&& use) {
    if (!ok_ || rest_.size() < size) {
      ok_ = false;
      return false;
    }
    use(rest_.data());
    rest_.remove_prefix(size);
    return true;
  }
  std::string_view rest_;
  bool ok_ = true;
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// 64 lower-case hexadecimal digits as 32 bytes; false for anything else.
bool appendRawDigest(std::string& out, std::string_view hex) {
  if (hex.size() != 2 * RAW_DIGEST_BYTES) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = hexValue(hex[i]);
    int low = hexValue(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return true;
}

}  // namespace

FileStamp FileStamp::of(const platform::FileStatus& status) {
  return FileStamp{status.device, status.inode, status.sizeBytes, status.mtimeNs,
                   status.ctimeNs};
}

bool isSettled(const FileStamp& stamp, int64_t recordedAtNs) {
  // A system that reports no inode or no change time (0) gives stamps that
  // stay equal through changes: they prove nothing.
  if (stamp.inode == 0 || stamp.ctimeNs == 0) return false;
  // Written as a subtraction from the moment so that no time near the ends
  // of the range overflows; a moment before 1970 + granularity settles
  // nothing.
  if (recordedAtNs < TIMESTAMP_GRANULARITY_NS) return false;
  int64_t settledBefore = recordedAtNs - TIMESTAMP_GRANULARITY_NS;
  return stamp.mtimeNs < settledBefore && stamp.ctimeNs < settledBefore;
}

DigestCache DigestCache::load(platform::Env& env, const std::string& stateDir,
                              const DigestCacheOwner& owner) {
  DigestCache cache;
  Result<platform::File, platform::OsError> dir = openCacheDir(env, stateDir);
  if (!dir.ok()) return cache;
  Result<std::string, platform::OsError> bytes =
      readStoreFile(env, dir.value(), digestCacheFileName(owner.projectId, owner.host),
                    MAX_DIGEST_CACHE_BYTES);
  if (!bytes.ok() || bytes->size() < CHECKSUM_CHARS) return cache;
  // The entries point into bytes_, whose buffer moves with the cache when it
  // is returned: at CHECKSUM_CHARS bytes or more it is never held inline.
  cache.bytes_ = std::move(bytes).value();
  std::string_view all = cache.bytes_;
  std::string_view body = all.substr(0, all.size() - CHECKSUM_CHARS);
  if (sha256Hex(body) != all.substr(body.size())) return DigestCache();

  Reader r(body);
  if (r.bytes(MAGIC.size()) != MAGIC) return DigestCache();
  int64_t recordedAtNs = r.get<int64_t>();
  if (r.text() != owner.host || r.text() != owner.projectId || r.text() != owner.root) {
    return DigestCache();
  }
  uint64_t count = r.get<uint64_t>();
  // Each entry takes at least its fixed part, so a count beyond what the
  // bytes can hold is damage, not a reason to reserve memory.
  constexpr size_t MIN_ENTRY_BYTES = sizeof(uint32_t) + 5 * sizeof(uint64_t) + RAW_DIGEST_BYTES;
  if (!r.ok() || count > body.size() / MIN_ENTRY_BYTES) return DigestCache();
  cache.entries_.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    CachedDigest e;
    e.path = r.text();
    e.stamp.device = r.get<uint64_t>();
    e.stamp.inode = r.get<uint64_t>();
    e.stamp.sizeBytes = r.get<uint64_t>();
    e.stamp.mtimeNs = r.get<int64_t>();
    e.stamp.ctimeNs = r.get<int64_t>();
    e.digest = r.bytes(RAW_DIGEST_BYTES);
    // Strictly ascending paths are what indexesOf relies on.
    if (!r.ok() || (!cache.entries_.empty() && cache.entries_.back().path >= e.path)) {
      return DigestCache();
    }
    cache.entries_.push_back(e);
  }
  if (!r.atEnd()) return DigestCache();
  cache.recordedAtNs_ = recordedAtNs;
  return cache;
}

std::vector<uint32_t> DigestCache::indexesOf(std::span<const std::string_view> paths) const {
  std::vector<uint32_t> indexes(paths.size(), NO_ENTRY);
  size_t e = 0;
  for (size_t i = 0; i < paths.size() && e < entries_.size(); ++i) {
    while (e < entries_.size() && entries_[e].path < paths[i])
      ++e;
    if (e < entries_.size() && entries_[e].path == paths[i]) indexes[i] = static_cast<uint32_t>(e);
  }
  return indexes;
}

std::string serializeDigestCache(const DigestCacheOwner& owner, int64_t recordedAtNs,
                                 std::span<const DigestRecord> records) {
  std::string out;
  size_t pathBytes = 0;
  for (const DigestRecord& r : records)
    pathBytes += r.path.size();
  out.reserve(MAGIC.size() + 64 + owner.host.size() + owner.projectId.size() +
              owner.root.size() + pathBytes +
              records.size() * (sizeof(uint32_t) + 5 * sizeof(uint64_t) + RAW_DIGEST_BYTES) +
              CHECKSUM_CHARS);
  out.append(MAGIC);
  put<int64_t>(out, recordedAtNs);
  putText(out, owner.host);
  putText(out, owner.projectId);
  putText(out, owner.root);
  size_t countAt = out.size();
  put<uint64_t>(out, 0);
  uint64_t count = 0;
  for (const DigestRecord& r : records) {
    size_t entryAt = out.size();
    putText(out, r.path);
    put<uint64_t>(out, r.stamp.device);
    put<uint64_t>(out, r.stamp.inode);
    put<uint64_t>(out, r.stamp.sizeBytes);
    put<int64_t>(out, r.stamp.mtimeNs);
    put<int64_t>(out, r.stamp.ctimeNs);
    // A digest that is not one is left out rather than saved mangled.
    if (!appendRawDigest(out, r.digest)) {
      out.resize(entryAt);
      continue;
    }
    ++count;
  }
  std::memcpy(out.data() + countAt, &count, sizeof count);
  out.append(sha256Hex(out));
  return out;
}

Result<void, platform::OsError> saveDigestCache(platform::Env& env, const std::string& stateDir,
                                                const DigestCacheOwner& owner,
                                                int64_t recordedAtNs,
                                                std::span<const DigestRecord> records) {
  Result<platform::File, platform::OsError> dir = openCacheDir(env, stateDir);
  if (!dir.ok()) return fail(dir.error());
  std::string bytes = serializeDigestCache(owner, recordedAtNs, records);
  return publishFile(env, dir.value(),
                     digestCacheTempName(owner.projectId, owner.host, writeToken(env)),
                     digestCacheFileName(owner.projectId, owner.host), bytes);
}

}  // namespace pelo::impact::store
