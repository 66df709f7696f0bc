#include "stdin_reader.h"

#include <algorithm>
#include <cstring>

#include "platform/stdio.h"

namespace pelo::native {

namespace {
constexpr size_t CHUNK_BYTES = 1 << 16;
}

Result<size_t, platform::OsError> StdinReader::fill(size_t max) {
  size_t old = buffer_.size();
  size_t want = std::min(max, CHUNK_BYTES);
  buffer_.resize(old + want);
  Result<size_t, platform::OsError> n = platform::readStdin(buffer_.data() + old, want);
  buffer_.resize(old + (n.ok() ? n.value() : 0));
  if (n.ok()) pulled_ += n.value();
  return n;
}

Result<void, platform::OsError> StdinReader::readFirstLine(size_t cap, std::string& line) {
  size_t searched = pos_;
  for (;;) {
    const char* lf = static_cast<const char*>(
        std::memchr(buffer_.data() + searched, '\n', buffer_.size() - searched));
    if (lf != nullptr) {
      size_t end = static_cast<size_t>(lf - buffer_.data()) + 1;
      // Keep the (usually short) rest for the watcher and hand the big
      // buffer over as the line, so a large request is never copied.
      std::string rest = buffer_.substr(end);
      buffer_.resize(end);
      line = std::move(buffer_);
      if (pos_ > 0) line.erase(0, pos_);
      buffer_ = std::move(rest);
      pos_ = 0;
      return {};
    }
    searched = buffer_.size();
    if (pulled_ >= cap) break;
    Result<size_t, platform::OsError> n = fill(cap - pulled_);
    if (!n.ok()) return fail(n.error());
    if (n.value() == 0) break;
  }
  line = std::move(buffer_);
  if (pos_ > 0) line.erase(0, pos_);
  buffer_.clear();
  pos_ = 0;
  return {};
}

Result<void, platform::OsError> StdinReader::readRest(size_t cap, std::string& request) {
  request.append(buffer_, pos_);
  buffer_.clear();
  pos_ = 0;
  while (pulled_ < cap) {
    size_t old = request.size();
    size_t want = std::min(cap - pulled_, CHUNK_BYTES);
    request.resize(old + want);
    Result<size_t, platform::OsError> n = platform::readStdin(request.data() + old, want);
    request.resize(old + (n.ok() ? n.value() : 0));
    if (!n.ok()) return fail(n.error());
    if (n.value() == 0) break;
    pulled_ += n.value();
  }
  return {};
}

bool StdinReader::readLine(std::string& line) {
  line.clear();
  for (;;) {
    const char* start = buffer_.data() + pos_;
    const char* lf = static_cast<const char*>(std::memchr(start, '\n', buffer_.size() - pos_));
    if (lf != nullptr) {
      line.append(start, lf);
      pos_ = static_cast<size_t>(lf - buffer_.data()) + 1;
      return true;
    }
    line.append(start, buffer_.size() - pos_);
    buffer_.clear();
    pos_ = 0;
    Result<size_t, platform::OsError> n = fill(CHUNK_BYTES);
    if (!n.ok()) return false;
    if (n.value() == 0) return !line.empty();
  }
}

}  // namespace pelo::native
