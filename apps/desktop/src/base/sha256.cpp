/*
 * Hashes the bytes in one OpenSSL call and spells the digest as hexadecimal text.
 */
#include "base/sha256.hpp"

#include <openssl/sha.h>

namespace lumenarch::base {

std::string sha256_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : digest) {
    // High half first: the byte 0x4f becomes "4", then "f".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace lumenarch::base
