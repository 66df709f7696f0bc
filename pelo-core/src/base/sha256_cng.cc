// SHA-256 over Windows' CNG (bcrypt.dll), the system's own implementation:
// nothing to ship, and the same streamed interface as the libcrypto build.
// The algorithm provider is opened once, on first use, and shared by every
// thread (CNG allows that for hashing); each Sha256 owns one hash object.
#include "base/sha256.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdlib>

namespace pelo {

namespace {

constexpr size_t DIGEST_BYTES = 32;

// CNG reports failures as NTSTATUS values, negative ones being errors.
bool succeeded(NTSTATUS status) { return status >= 0; }

// Hashing well-formed input cannot fail; a failure of the system's own
// provider is a broken invariant, not a per-file problem.
void check(NTSTATUS status) {
  if (!succeeded(status)) std::abort();
}

BCRYPT_ALG_HANDLE provider() {
  // Opening a provider costs more than hashing a small file, so it is done
  // once; a function-local static, so nothing runs before main.
  static const BCRYPT_ALG_HANDLE handle = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    check(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0));
    return h;
  }();
  return handle;
}

}  // namespace

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // No object buffer: the provider allocates the hash object itself.
  check(BCryptCreateHash(provider(), &state_->hash, nullptr, 0, nullptr, 0, 0));
}

Sha256::~Sha256() {
  if (state_ != nullptr && state_->hash != nullptr) BCryptDestroyHash(state_->hash);
}

void Sha256::update(const void* data, size_t size) {
  // BCryptHashData takes a 32-bit length, so larger inputs go in pieces.
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    ULONG piece = static_cast<ULONG>(std::min<size_t>(size, ULONG{1} << 30));
    check(BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes), piece, 0));
    bytes += piece;
    size -= piece;
  }
}

std::string Sha256::finishHex() {
  static constexpr char HEX[] = "0123456789abcdef";
  unsigned char digest[DIGEST_BYTES];
  check(BCryptFinishHash(state_->hash, digest, DIGEST_BYTES, 0));
  std::string hex(2 * DIGEST_BYTES, '0');
  for (size_t i = 0; i < DIGEST_BYTES; ++i) {
    hex[2 * i] = HEX[digest[i] >> 4];
    hex[2 * i + 1] = HEX[digest[i] & 15];
  }
  return hex;
}

std::string sha256Hex(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.finishHex();
}

}  // namespace pelo
