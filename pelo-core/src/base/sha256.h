// SHA-256 from the system's crypto: libcrypto's assembly-optimised code
// without the provider machinery that costs start-up time (sha256.cc), or
// Windows' CNG (sha256_cng.cc). One Sha256 per thread; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace pelo {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t size);
  // The digest as 64 lowercase hexadecimal characters. Call once.
  std::string finishHex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The digest of `bytes` as 64 lowercase hexadecimal characters.
std::string sha256Hex(std::string_view bytes);

}  // namespace pelo
