#pragma once
// A certificate authority made at test time: its key and certificate, and a
// server certificate it signed for 127.0.0.1 and localhost, as PEM files in
// a temporary folder. A client trusts the test servers by trusting only
// ca_file().
#include <filesystem>
#include <string>

#include "support/test_support.hpp"

namespace lumenarch::testing {

class TestCa {
 public:
  // Throws when OpenSSL cannot make or write a key or certificate.
  explicit TestCa(const std::string& name = "Lumenarch Test CA");

  const std::filesystem::path& ca_file() const { return ca_cert_; }
  const std::filesystem::path& ca_key_file() const { return ca_key_; }
  // The server certificate followed by the CA's, as a server presents them.
  const std::filesystem::path& server_chain_file() const { return server_chain_; }
  const std::filesystem::path& server_key_file() const { return server_key_; }

 private:
  TempDir dir_;
  std::filesystem::path ca_cert_, ca_key_, server_chain_, server_key_;
};

}  // namespace lumenarch::testing
