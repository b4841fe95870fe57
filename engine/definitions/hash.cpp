// Definition digests over canonical JSON text, with OpenSSL's SHA-256.
#include "engine/definitions/hash.h"

#include <array>
#include <new>

#include <openssl/evp.h>

namespace tavelin {

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  // EVP_Digest fails only when the library cannot allocate its context: the
  // same out-of-memory condition every other allocation reports.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != 32) {
    throw std::bad_alloc();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (unsigned int i = 0; i < 32; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return out;
}

std::string compute_hash(const Json& v) { return sha256_hex(to_json_text(v)); }

}  // namespace tavelin
