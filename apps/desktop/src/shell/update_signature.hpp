#pragma once
// Signatures of update packages in the minisign form: a public-key file and
// a signature file (each handed over as Base64 of the file's text). Ed25519
// over the package ("Ed") or over its BLAKE2b-512 digest ("ED"), plus the
// global signature that binds the trusted comment.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace lumenarch::shell::update_signature {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// `base64_file`: Base64 of "untrusted comment: …\n<key line>\n".
std::expected<PublicKey, std::string> decode_public_key(std::string_view base64_file);

// Succeeds only when both the package signature and the global signature
// verify against `key` and the key ids agree; the error says what failed.
std::expected<void, std::string> verify(const PublicKey& key, std::string_view base64_signature_file,
                                        std::string_view data);
// The same over a file, read from disk as it is checked (blocking).
std::expected<void, std::string> verify_file(const PublicKey& key, std::string_view base64_signature_file,
                                             const std::filesystem::path& file);

}  // namespace lumenarch::shell::update_signature
