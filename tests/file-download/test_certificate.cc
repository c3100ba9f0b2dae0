/*
 * Builds a two-level chain with OpenSSL: a self-signed CA and a "localhost" server certificate it
 * signs, each on a fresh P-256 key. make_certificate fills and signs one X.509 v3 certificate, and
 * add_extension attaches each extension with the signer set in its context. make_test_certificates
 * writes only the CA to disk as PEM. It loads the server certificate and key into a server
 * SSL_CTX. Failures passed to check become std::runtime_error.
 */
#include "test_certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace cadra::file_download::testing {
namespace {

// These deleters let unique_ptr free keys and certificates on every path, including when check
// throws.
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Certificate = std::unique_ptr<X509, X509Deleter>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The context names the issuer so that values such as "hash" can be derived. The extension is
// freed after adding because the certificate keeps its own copy.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr, "extension");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

Certificate make_certificate(EVP_PKEY* key, const char* common_name, long serial, X509* issuer, EVP_PKEY* issuer_key) {
  Certificate cert(X509_new());
  check(cert != nullptr, "new");
  // Versions count from zero, so 2 means X.509 v3, which extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour ago to one day ahead, so a clock running slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // A null issuer means self-signed: the certificate's own subject becomes its issuer name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (issuer) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  }
  // issuer_key must be the signer's private key. For the root, that is its own key.
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "sign");
  return cert;
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& folder) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  check(ca_key && server_key, "key");
  Certificate ca = make_certificate(ca_key.get(), "Cadra test CA", 1, nullptr, ca_key.get());
  Certificate server = make_certificate(server_key.get(), "localhost", 2, ca.get(), ca_key.get());

  TestCertificates result;
  result.ca_file = folder / "test-ca.pem";
  FILE* out = std::fopen(result.ca_file.c_str(), "w");
  check(out != nullptr, "write CA");
  PEM_write_X509(out, ca.get());
  std::fclose(out);

  // The context takes its own references, so the local key and certificates can be freed on
  // return.
  result.server.reset(SSL_CTX_new(TLS_server_method()));
  check(result.server != nullptr, "context");
  check(SSL_CTX_use_certificate(result.server.get(), server.get()) == 1, "use certificate");
  check(SSL_CTX_use_PrivateKey(result.server.get(), server_key.get()) == 1, "use key");
  return result;
}

}  // namespace cadra::file_download::testing
