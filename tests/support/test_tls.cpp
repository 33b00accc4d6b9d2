/*
 * Keeps one issued server certificate in two forms, PEM text and OpenSSL objects made from that
 * text. The authority itself is a local of the constructor, so only its certificate outlives it.
 */
#include "tests/support/test_tls.h"

#include <openssl/pem.h>

#include <stdexcept>

#include "tests/support/test_ca.h"

namespace talvex::test {

TestCertificates::TestCertificates() {
  const TestCa ca("talvex test CA");
  const TestCert issued = ca.issue({"localhost"}, {"127.0.0.1", "127.0.0.2"});
  ca_pem_ = ca.root_pem();
  server_cert_pem_ = issued.cert_pem;
  server_key_pem_ = issued.key_pem;
  // Servers that take OpenSSL objects rather than PEM text get them read back from the PEM.
  BIO* cert = BIO_new_mem_buf(server_cert_pem_.data(), static_cast<int>(server_cert_pem_.size()));
  // The BIO reads straight from the string without copying it; the parsed object stands alone, so
  // the BIO can go at once.
  server_cert_ = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
  BIO_free(cert);
  BIO* key = BIO_new_mem_buf(server_key_pem_.data(), static_cast<int>(server_key_pem_.size()));
  server_key_ = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
  BIO_free(key);
  if (!server_cert_ || !server_key_) throw std::runtime_error("test certificate could not be read back");
}

TestCertificates::~TestCertificates() {
  // The getters only lend these two objects; they are freed here.
  X509_free(server_cert_);
  EVP_PKEY_free(server_key_);
}

}  // namespace talvex::test
