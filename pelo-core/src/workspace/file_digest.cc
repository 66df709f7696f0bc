#include "workspace/file_digest.h"

#include <memory>

#include "base/sha256.h"

namespace pelo::workspace {

std::optional<std::string> digestOpenFile(platform::File& file) {
  return digestOpenFile(file, 0);
}

std::optional<std::string> digestOpenFile(platform::File& file, uint64_t sizeHint) {
  // One buffer per thread, reused across files: the workers hash thousands of
  // files each, and a fresh 64 KiB allocation per file shows in profiles.
  thread_local std::unique_ptr<char[]> buffer(new char[DIGEST_READ_BYTES]);
  Sha256 sha;
  uint64_t read = 0;
  for (;;) {
    Result<size_t, platform::OsError> n = file.read(buffer.get(), DIGEST_READ_BYTES);
    if (!n.ok()) return std::nullopt;
    if (n.value() == 0) break;
    sha.update(buffer.get(), n.value());
    read += n.value();
    // A short read ending at the reported size is the end of the file; a
    // further read would only say 0, at one system call per file.
    if (n.value() < DIGEST_READ_BYTES && sizeHint > 0 && read == sizeHint) break;
  }
  return sha.finishHex();
}

std::optional<std::string> digestFile(platform::Env& env, const std::string& path) {
  Result<platform::File, platform::OsError> file = env.openRead(path);
  if (!file.ok()) return std::nullopt;
  return digestOpenFile(file.value());
}

}  // namespace pelo::workspace
