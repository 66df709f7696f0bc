// ByteBuffer: a growable byte array for large inputs read in pieces. It grows
// with realloc, which for large blocks remaps pages instead of copying them,
// so a 64 MiB request is held once, not once per doubling.
// Move-only; one thread at a time.
#pragma once

#include <cstddef>
#include <string_view>

namespace pelo {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer();

  const char* data() const { return data_; }
  char* data() { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_, size_}; }

  // Makes room for `extra` more bytes and returns where they go; commit()
  // then adds the bytes actually written. Aborts when memory runs out.
  char* appendSpace(size_t extra);
  void commit(size_t written) { size_ += written; }
  void append(const char* bytes, size_t n);
  // Keeps the first `n` bytes.
  void truncate(size_t n) { size_ = n < size_ ? n : size_; }
  // Drops the first `n` bytes.
  void dropFront(size_t n);
  void clear() { size_ = 0; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace pelo
