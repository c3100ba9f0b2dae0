#pragma once
// A throw-away certificate authority and a server certificate it signed for
// "localhost" and 127.0.0.1, made with OpenSSL when a test starts, so the
// HTTPS tests trust exactly this CA and nothing on the machine.
#include <openssl/ssl.h>

#include <filesystem>
#include <memory>

namespace cadra::file_download::testing {

struct SslCtxDeleter {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using SslContext = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

struct TestCertificates {
  std::filesystem::path ca_file;  // PEM of the CA certificate, for the client to trust
  SslContext server;              // a server context holding the signed certificate and its key
};

// Writes the CA certificate into `folder`.
TestCertificates make_test_certificates(const std::filesystem::path& folder);

}  // namespace cadra::file_download::testing
