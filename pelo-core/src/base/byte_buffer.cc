/*
 * Manages one malloc'd block whose first size_ bytes are in use: appendSpace reserves room without
 * counting it, append counts what it copies, and a move leaves the source empty and reusable.
 */
#include "base/byte_buffer.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace pelo {

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

ByteBuffer::~ByteBuffer() { std::free(data_); }

char* ByteBuffer::appendSpace(size_t extra) {
  if (capacity_ - size_ < extra) {
    size_t wanted = size_ + extra;
    // Doubles from a floor of 4096 unless more is needed: a full 4096-byte buffer asked for 10000
    // more grows to 14096, not 8192.
    size_t grown = capacity_ < 4096 ? 4096 : capacity_ * 2;
    size_t capacity = grown > wanted ? grown : wanted;
    void* p = std::realloc(data_, capacity);
    if (p == nullptr) std::abort();  // out of memory: no answer is possible
    data_ = static_cast<char*>(p);
    capacity_ = capacity;
  }
  return data_ + size_;
}

void ByteBuffer::append(const char* bytes, size_t n) {
  if (n == 0) return;
  std::memcpy(appendSpace(n), bytes, n);
  size_ += n;
}

void ByteBuffer::dropFront(size_t n) {
  if (n == 0) return;
  if (n >= size_) {
    size_ = 0;
    return;
  }
  // The two ranges can overlap, which memcpy does not allow.
  std::memmove(data_, data_ + n, size_ - n);
  size_ -= n;
}

}  // namespace pelo
