/*
 * Makes a throwaway Ed25519 key and writes its public half and its signatures in minisign's text
 * layout, each whole text wrapped in Base64 once more. The constructor creates the key and an
 * eight-byte id; both outputs carry that id, so a verifier can match a signature to its key.
 * Signing reduces the data to a digest if asked, signs the result, then signs that signature again
 * together with the trusted comment.
 */
#pragma once
// A minisign signer for tests: a fresh Ed25519 key, its public-key file and
// signature files of any data, each as the updater receives them (Base64 of
// the file's text).
#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "base/base64.hpp"

namespace lumenarch::testing {

class UpdateSigner {
 public:
  explicit UpdateSigner(unsigned char key_id_seed = 1) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* k = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &k) != 1) throw std::runtime_error("keygen");
    EVP_PKEY_CTX_free(ctx);
    key_.reset(k);
    // The id counts up from the seed: seed 1 gives 1 to 8, seed 9 gives 9 to 16. The key is random
    // and does not depend on the seed.
    for (size_t i = 0; i < id_.size(); ++i) id_[i] = static_cast<unsigned char>(key_id_seed + i);
  }

  std::string public_key() const {
    unsigned char pk[32];
    size_t n = sizeof pk;
    EVP_PKEY_get_raw_public_key(key_.get(), pk, &n);
    // The record is 2 + 8 + 32 = 42 bytes: the algorithm tag, the id and the raw key.
    std::string raw = "Ed" + bytes(id_.data(), id_.size()) + bytes(pk, n);
    return base::base64::encode("untrusted comment: minisign public key\n" + base::base64::encode(raw) + "\n");
  }

  // "ED" signs the BLAKE2b-512 digest of the data, "Ed" the data itself.
  std::string sign(std::string_view data, bool prehashed = true,
                   std::string trusted = "timestamp:1760000000\tfile:lumenarch-desktop") const {
    std::string message(data);
    if (prehashed) {
      unsigned char d[64];
      unsigned int n = 0;
      EVP_Digest(data.data(), data.size(), d, &n, EVP_blake2b512(), nullptr);
      message = bytes(d, n);
    }
    std::string sig = ed25519(message);
    // This record is 2 + 8 + 64 = 74 bytes, and its tag tells the verifier whether to hash the
    // data first.
    std::string line = std::string(prehashed ? "ED" : "Ed") + bytes(id_.data(), id_.size()) + sig;
    // The second signature covers the first one's 64 bytes followed by the trusted comment, so a
    // change to either breaks it.
    std::string global = ed25519(sig + trusted);
    return base::base64::encode("untrusted comment: signature from minisign secret key\n" +
                                base::base64::encode(line) + "\ntrusted comment: " + trusted + "\n" +
                                base::base64::encode(global) + "\n");
  }

 private:
  static std::string bytes(const unsigned char* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

  std::string ed25519(const std::string& message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t n = sizeof sig;
    if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
      throw std::runtime_error("sign");
    EVP_MD_CTX_free(ctx);
    return bytes(sig, n);
  }

  struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
  std::array<unsigned char, 8> id_{};
};

}  // namespace lumenarch::testing
