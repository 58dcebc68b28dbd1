/*
 * Checks a package against a minisign signature, using OpenSSL for Ed25519 and BLAKE2b-512. Key
 * and signature files arrive Base64-encoded as a whole, and the key and signature lines inside are
 * Base64 again. read_signature takes the file apart and matches the key id; verify, for bytes in
 * memory, or verify_file, for a file on disk, then picks the signed bytes, and check tests both
 * signatures over them. A failure comes back as text, and success carries no value, so the trusted
 * comment is checked but not handed to the caller.
 */
#include "shell/update_signature.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <openssl/evp.h>

#include "base/base64.hpp"

namespace lumenarch::shell::update_signature {
namespace {

using Fail = std::unexpected<std::string>;

// The views point into `text`, which must outlive them. A final line feed adds no empty line:
// "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::optional<std::string> decode_text(std::string_view base64_file) {
  auto text = base::base64::decode(base64_file);
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool ed25519_verify(const PublicKey& key, std::string_view message, std::string_view signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()), &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing; OpenSSL offers it only through the
  // one-shot EVP_DigestVerify, which needs the whole message in one piece.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means verified. A mismatch gives 0 and other errors may be negative, so testing for
  // nonzero would accept them.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, EVP_blake2b512(), nullptr) != 1) return std::nullopt;
  return std::string(reinterpret_cast<char*>(out), n);
}

}  // namespace

std::expected<PublicKey, std::string> decode_public_key(std::string_view base64_file) {
  auto text = decode_text(base64_file);
  if (!text) return Fail("the public key is not valid Base64");
  auto lines = lines_of(*text);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:"))
    return Fail("the public key is not a minisign key file");
  auto raw = base::base64::decode(lines[1]);
  // The decoded line is 2 bytes of algorithm, 8 of key id and 32 of key, 42 in all. The size test
  // comes first, so the indexing and the copies below stay in range.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return Fail("the public key is not an Ed25519 minisign key");
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

namespace {

// A signature file taken apart, before anything is verified.
struct Signature {
  bool prehashed = false;  // "ED": over the BLAKE2b-512 digest
  std::string sig;         // the 64 bytes over the package
  std::string trusted;     // the trusted comment's text
  std::string global;      // the 64 bytes over sig + trusted
};

// Checks the form and the key id only; nothing in the result is proven until check() has accepted
// it.
std::expected<Signature, std::string> read_signature(const PublicKey& key, std::string_view base64_signature_file) {
  auto text = decode_text(base64_signature_file);
  if (!text) return Fail("the signature is not valid Base64");
  auto lines = lines_of(*text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted))
    return Fail("the signature is not a minisign signature file");
  auto sig = base::base64::decode(lines[1]);
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74.
  if (!sig || sig->size() != 74) return Fail("the signature line is malformed");
  std::string_view alg(sig->data(), 2);
  if (alg != "Ed" && alg != "ED") return Fail("the signature algorithm is not supported");
  // Tells a wrong key apart from a damaged package. The id is only a label: a match proves nothing
  // until the signature verifies.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), reinterpret_cast<const unsigned char*>(sig->data() + 2)))
    return Fail("the signature was made with another key");
  auto global = base::base64::decode(lines[3]);
  Signature out;
  out.prehashed = alg == "ED";
  out.sig = sig->substr(10, 64);
  // The text without its prefix and line ending, as the global signature covers it.
  out.trusted = std::string(lines[2].substr(kTrusted.size()));
  // A line that does not decode leaves `global` empty, which check() then reports as malformed by
  // its length.
  if (global) out.global = std::move(*global);
  return out;
}

// `signed_bytes`: the package, or its digest for a prehashed signature.
std::expected<void, std::string> check(const PublicKey& key, const Signature& s, std::string_view signed_bytes) {
  // Both signatures must pass. The first covers the package, the second ties the trusted comment
  // to that very signature, so a comment taken from another signature file fails.
  if (!ed25519_verify(key, signed_bytes, s.sig)) return Fail("the package signature does not verify");
  if (s.global.size() != 64) return Fail("the global signature is malformed");
  // The signed message is the 64 raw signature bytes followed directly by the comment text, with
  // nothing in between.
  if (!ed25519_verify(key, s.sig + s.trusted, s.global)) return Fail("the trusted comment's signature does not verify");
  return {};
}

std::string system_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The BLAKE2b-512 digest of an open file, read in blocks.
std::expected<std::string, std::string> blake2b512_of(int fd) {
  // Gives the same digest as blake2b512 does for the same bytes, while holding only one 128 KiB
  // block in memory.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1)
    return Fail("the package digest could not be computed");
  std::vector<char> block(128 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    // A read interrupted by a signal is tried again; only a return of 0 ends the file, and a short
    // read is simply hashed as it is.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("the package could not be read: " + system_text(errno));
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n)) != 1)
      return Fail("the package digest could not be computed");
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) return Fail("the package digest could not be computed");
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

std::expected<void, std::string> verify(const PublicKey& key, std::string_view base64_signature_file,
                                        std::string_view data) {
  auto s = read_signature(key, base64_signature_file);
  if (!s) return Fail(s.error());
  // The signature file decides the mode: "Ed" signs the package bytes themselves, "ED" their
  // 64-byte digest.
  if (!s->prehashed) return check(key, *s, data);
  auto digest = blake2b512(data);
  if (!digest) return Fail("the package digest could not be computed");
  return check(key, *s, *digest);
}

std::expected<void, std::string> verify_file(const PublicKey& key, std::string_view base64_signature_file,
                                             const std::filesystem::path& file) {
  // Parsed before the file is opened, so a malformed signature or a wrong key fails without
  // touching the package.
  auto s = read_signature(key, base64_signature_file);
  if (!s) return Fail(s.error());
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("the package could not be read: " + system_text(errno));
  // Closes the descriptor on each return below.
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closing{fd};
  if (s->prehashed) {
    auto digest = blake2b512_of(fd);
    if (!digest) return Fail(digest.error());
    return check(key, *s, *digest);
  }
  // A signature over the whole package needs all of it at once: mapped, the
  // pages are the file's, not the heap's.
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Fail("the package could not be read: " + system_text(errno));
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty package is checked as an empty message.
  if (size == 0) return check(key, *s, std::string_view());
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return Fail("the package could not be read: " + system_text(errno));
  // The result holds no view into the mapping, so it can be returned after the pages are unmapped.
  auto checked = check(key, *s, std::string_view(static_cast<const char*>(map), size));
  ::munmap(map, size);
  return checked;
}

}  // namespace lumenarch::shell::update_signature
