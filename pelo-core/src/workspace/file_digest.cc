#include "workspace/file_digest.h"

#include <memory>

#include "base/sha256.h"

namespace pelo::workspace {

std::optional<std::string> digestOpenFile(platform::File& file) {
  // One buffer per thread, reused across files: the workers hash thousands of
  // files each, and a fresh 64 KiB allocation per file shows in profiles.
  thread_local std::unique_ptr<char[]> buffer(new char[DIGEST_READ_BYTES]);
  Sha256 sha;
  for (;;) {
    Result<size_t, platform::OsError> n = file.read(buffer.get(), DIGEST_READ_BYTES);
    if (!n.ok()) return std::nullopt;
    if (n.value() == 0) break;
    sha.update(buffer.get(), n.value());
  }
  return sha.finishHex();
}

std::optional<std::string> digestFile(platform::Env& env, const std::string& path) {
  Result<platform::File, platform::OsError> file = env.openRead(path);
  if (!file.ok()) return std::nullopt;
  return digestOpenFile(file.value());
}

}  // namespace pelo::workspace
