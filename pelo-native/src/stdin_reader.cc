/*
 * Splits standard input into a first line, the rest of a request and later lines. Reads go through
 * pull, and bytes read past a line end wait in buffer_ for the next call. pulled_ runs across
 * calls, so readFirstLine and readRest share one cap.
 */
#include "stdin_reader.h"

#include <algorithm>
#include <cstring>

#include "platform/stdio.h"

namespace pelo::native {

namespace {

constexpr size_t CHUNK_BYTES = 1 << 16;

// memchr over [data, data + size); an empty buffer may have no storage at all.
const char* findLf(const char* data, size_t size) {
  return size == 0 ? nullptr : static_cast<const char*>(std::memchr(data, '\n', size));
}

}  // namespace

Result<size_t, platform::OsError> StdinReader::pull(ByteBuffer& into, size_t max) {
  size_t want = std::min(max, CHUNK_BYTES);
  Result<size_t, platform::OsError> n = platform::readStdin(into.appendSpace(want), want);
  if (n.ok()) {
    into.commit(n.value());
    pulled_ += n.value();
  }
  return n;
}

Result<void, platform::OsError> StdinReader::readFirstLine(size_t cap, ByteBuffer& line) {
  size_t searched = 0;
  for (;;) {
    const char* lf = findLf(buffer_.data() + searched, buffer_.size() - searched);
    if (lf != nullptr) {
      // Hand the (possibly large) buffer over as the line and keep the
      // (usually short) rest for the watcher, so nothing big is copied.
      size_t end = static_cast<size_t>(lf - buffer_.data()) + 1;
      ByteBuffer rest;
      rest.append(buffer_.data() + end, buffer_.size() - end);
      buffer_.truncate(end);
      line = std::move(buffer_);
      buffer_ = std::move(rest);
      return {};
    }
    // These bytes hold no line feed, so the next round searches only what pull adds.
    searched = buffer_.size();
    if (pulled_ >= cap) break;
    Result<size_t, platform::OsError> n = pull(buffer_, cap - pulled_);
    if (!n.ok()) return fail(n.error());
    if (n.value() == 0) break;
  }
  // At end of input or the cap, the line goes out without a line feed.
  line = std::move(buffer_);
  buffer_ = ByteBuffer();
  return {};
}

Result<void, platform::OsError> StdinReader::readRest(size_t cap, ByteBuffer& request) {
  // Bytes already read past the first line come before anything new, which keeps stream order.
  request.append(buffer_.data(), buffer_.size());
  buffer_.clear();
  while (pulled_ < cap) {
    Result<size_t, platform::OsError> n = pull(request, cap - pulled_);
    if (!n.ok()) return fail(n.error());
    if (n.value() == 0) break;
  }
  return {};
}

bool StdinReader::readLine(std::string& line) {
  line.clear();
  for (;;) {
    const char* lf = findLf(buffer_.data(), buffer_.size());
    if (lf != nullptr) {
      size_t n = static_cast<size_t>(lf - buffer_.data());
      line.append(buffer_.data(), n);
      buffer_.dropFront(n + 1);
      return true;
    }
    // Moves the partial line out before reading on: "ab", then "c\nd", yields "abc" and leaves "d"
    // buffered.
    if (!buffer_.empty()) line.append(buffer_.data(), buffer_.size());
    buffer_.clear();
    Result<size_t, platform::OsError> n = pull(buffer_, CHUNK_BYTES);
    if (!n.ok()) return false;
    // An unterminated last line still counts; the call after it returns false.
    if (n.value() == 0) return !line.empty();
  }
}

}  // namespace pelo::native
