/*
 * Reads a whole file through one open handle: the path overload opens it and passes it on, so
 * kind, size and bytes are all taken from that same handle.
 */
#include "workspace/file_bytes.h"

namespace pelo::workspace {

namespace {

Failure<platform::OsError> refused(const char* text) {
  return fail(platform::OsError{platform::OsError::Kind::Other, 0, text});
}

}  // namespace

Result<std::string, platform::OsError> readRegularFile(platform::File& file, uint64_t maxBytes) {
  Result<platform::FileStatus, platform::OsError> st = file.status();
  if (!st.ok()) return fail(st.error());
  if (st->kind != platform::FileKind::Regular) return refused(NOT_REGULAR_TEXT);
  if (st->sizeBytes > maxBytes) return refused(TOO_LARGE_TEXT);
  std::string bytes;
  // The reported size only presizes the string; the loop ends at a zero-byte read, so a file that
  // has since grown or shrunk still works.
  bytes.reserve(static_cast<size_t>(st->sizeBytes));
  char buffer[65536];
  for (;;) {
    // One byte beyond the limit is enough to tell that the file passed it.
    uint64_t room = maxBytes - bytes.size();
    // With maxBytes 10 and nothing read, room is 10 and want 11. Comparing before adding 1 keeps
    // NO_SIZE_LIMIT from wrapping to 0.
    size_t want = room < sizeof buffer ? static_cast<size_t>(room) + 1 : sizeof buffer;
    Result<size_t, platform::OsError> n = file.read(buffer, want);
    if (!n.ok()) return fail(n.error());
    if (n.value() == 0) return bytes;
    bytes.append(buffer, n.value());
    if (bytes.size() > maxBytes) return refused(TOO_LARGE_TEXT);
  }
}

Result<std::string, platform::OsError> readRegularFile(platform::Env& env,
                                                       const std::string& path) {
  Result<platform::File, platform::OsError> file = env.openRead(path);
  if (!file.ok()) return fail(file.error());
  return readRegularFile(file.value());
}

}  // namespace pelo::workspace
