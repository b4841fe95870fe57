// SHA-256 with OpenSSL: one digest context per thread, the method fetched once.
#include "engine/base/sha256.h"

#include <array>
#include <new>

#include <openssl/evp.h>

namespace tavelin {

namespace {

// The SHA-256 implementation, fetched once: looking it up by its legacy
// handle on every call goes through the library's shared method store, which
// costs as much as the hash itself and serialises threads.
const EVP_MD* sha256_method() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// A digest context per thread, set up once and reinitialised per hash.
class ThreadDigest {
 public:
  ThreadDigest() : ctx_(EVP_MD_CTX_new()) {}
  ~ThreadDigest() { EVP_MD_CTX_free(ctx_); }
  ThreadDigest(const ThreadDigest&) = delete;
  ThreadDigest& operator=(const ThreadDigest&) = delete;

  // The digest of bytes into out; false when the library fails.
  bool digest(std::string_view bytes, unsigned char* out, unsigned int* len) {
    const EVP_MD* md = sha256_method();
    if (ctx_ == nullptr || md == nullptr) return false;
    return EVP_DigestInit_ex2(ctx_, md, nullptr) == 1 && EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) == 1 &&
           EVP_DigestFinal_ex(ctx_, out, len) == 1;
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  thread_local ThreadDigest hasher;
  // The library fails only when it cannot allocate: the same out-of-memory
  // condition every other allocation reports.
  if (!hasher.digest(bytes, digest.data(), &len) || len != 32) throw std::bad_alloc();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (unsigned int i = 0; i < 32; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return out;
}

}  // namespace tavelin
