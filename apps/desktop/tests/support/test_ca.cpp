/*
 * Makes a throwaway certificate authority and a server certificate signed by it, using OpenSSL.
 * The constructor creates both keys, signs the CA with its own key, signs the server certificate
 * with the CA's, and then writes four PEM files. The OpenSSL objects last only as long as the
 * constructor; afterwards just the files remain, for as long as the TestCa does. Failures that are
 * detected go through fail_with(), which throws.
 */
#include "support/test_ca.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace lumenarch::testing {

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using File = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Takes the oldest entry from OpenSSL's error queue as the reason. It never returns, so callers
// can use a pointer right after checking it.
[[noreturn]] void fail_with(const std::string& what) {
  char buf[256] = "";
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  throw std::runtime_error("test CA: " + what + ": " + buf);
}

Key make_key() {
  Key k(EVP_EC_gen("P-256"));
  if (!k) fail_with("key");
  return k;
}

// Signs a certificate for `key` named `cn`; self-signed when `issuer` is null.
Cert make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
               const std::vector<std::pair<int, const char*>>& extensions) {
  Cert x(X509_new());
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  if (!x || !X509_set_version(x.get(), 2)) fail_with("certificate");
  std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> serial(BN_new());
  if (!serial || !BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())))
    fail_with("serial");
  // An hour back, so clocks that differ a little still accept it.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  // Valid for seven days from now: 7 * 24 * 3600 = 604800 seconds.
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 7 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  // Copies the name, so a self-signed certificate needs its own subject filled in first.
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
  if (!X509_set_pubkey(x.get(), key)) fail_with("public key");
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Extension values such as "hash" and "keyid:always" are worked out from the certificates in
  // this context. The subject's public key must therefore be set already, and the issuer must
  // carry its own key identifier.
  X509V3_set_ctx(&ctx, issuer ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
    if (!ext) fail_with(std::string("extension ") + value);
    // The certificate takes a copy, so the extension made here is still ours to free.
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  if (!X509_sign(x.get(), issuer_key, EVP_sha256())) fail_with("signature");
  return x;
}

void write_pem(const std::filesystem::path& p, const std::vector<X509*>& certs, EVP_PKEY* key) {
  File out(BIO_new_file(p.c_str(), "w"));
  if (!out) fail_with("open " + p.string());
  for (X509* c : certs)
    if (!PEM_write_bio_X509(out.get(), c)) fail_with("write " + p.string());
  // With no cipher given, the key is written unencrypted, so no passphrase is needed to load it.
  if (key && !PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
    fail_with("write " + p.string());
}

}  // namespace

TestCa::TestCa(const std::string& name)
    : ca_cert_(dir_ / "ca.pem"),
      ca_key_(dir_ / "ca-key.pem"),
      server_chain_(dir_ / "server.pem"),
      server_key_(dir_ / "server-key.pem") {
  // The CA comes first: its certificate gives the server's issuer name and key identifier, and its
  // key signs both.
  Key ca_key = make_key();
  Cert ca = make_cert(ca_key.get(), name, nullptr, ca_key.get(),
                      {{NID_basic_constraints, "critical,CA:TRUE"},
                       {NID_key_usage, "critical,keyCertSign,cRLSign"},
                       {NID_subject_key_identifier, "hash"}});
  Key server_key = make_key();
  Cert server = make_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(),
                          {{NID_basic_constraints, "critical,CA:FALSE"},
                           {NID_key_usage, "critical,digitalSignature"},
                           {NID_ext_key_usage, "serverAuth"},
                           {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                           {NID_subject_key_identifier, "hash"},
                           {NID_authority_key_identifier, "keyid:always"}});
  write_pem(ca_cert_, {ca.get()}, nullptr);
  write_pem(ca_key_, {}, ca_key.get());
  write_pem(server_chain_, {server.get(), ca.get()}, nullptr);
  write_pem(server_key_, {}, server_key.get());
}

}  // namespace lumenarch::testing
