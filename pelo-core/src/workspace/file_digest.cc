#include "workspace/file_digest.h"

#include <algorithm>
#include <memory>

#include "base/sha256.h"

namespace pelo::workspace {

Result<std::string, DigestError> digestOpenFile(platform::File& file, const DigestLimits& limits) {
  // One buffer per thread, reused across files: the workers hash thousands of
  // files each, and a fresh 64 KiB allocation per file shows in profiles.
  thread_local std::unique_ptr<char[]> buffer(new char[DIGEST_READ_BYTES]);
  // One byte past the cap is how growth beyond it is seen.
  const uint64_t limit = limits.capBytes == UINT64_MAX ? UINT64_MAX : limits.capBytes + 1;
  Sha256 sha;
  uint64_t read = 0;
  while (read < limit) {
    if (read > 0 && limits.stop && limits.stop()) return fail(DigestError::Stopped);
    const size_t asked = static_cast<size_t>(std::min<uint64_t>(DIGEST_READ_BYTES, limit - read));
    Result<size_t, platform::OsError> n = file.read(buffer.get(), asked);
    if (!n.ok()) return fail(DigestError::ReadFailed);
    if (n.value() == 0) break;
    read += n.value();
    if (read > limits.capBytes) return fail(DigestError::TooLarge);
    sha.update(buffer.get(), n.value());
    // A short read ending at the reported size is the end of the file; a
    // further read would only say 0, at one system call per file.
    if (n.value() < asked && limits.sizeHint > 0 && read == limits.sizeHint) break;
  }
  return sha.finishHex();
}

std::optional<std::string> digestOpenFile(platform::File& file, uint64_t sizeHint) {
  DigestLimits limits;
  limits.sizeHint = sizeHint;
  Result<std::string, DigestError> digest = digestOpenFile(file, limits);
  if (!digest.ok()) return std::nullopt;
  return std::move(digest).value();
}

}  // namespace pelo::workspace
