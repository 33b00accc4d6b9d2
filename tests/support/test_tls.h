#pragma once
// A certificate authority made at test time (TestCa) and a server certificate it signs for 127.0.0.1,
// 127.0.0.2 and localhost, so HTTPS tests run real TLS without any key kept in the sources.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <string>

namespace talvex::test {

class TestCertificates {
 public:
  TestCertificates();
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  const std::string& ca_pem() const { return ca_pem_; }
  const std::string& server_cert_pem() const { return server_cert_pem_; }
  const std::string& server_key_pem() const { return server_key_pem_; }
  X509* server_cert() const { return server_cert_; }
  EVP_PKEY* server_key() const { return server_key_; }

 private:
  EVP_PKEY* server_key_ = nullptr;
  X509* server_cert_ = nullptr;
  std::string ca_pem_;
  std::string server_cert_pem_;
  std::string server_key_pem_;
};

}  // namespace talvex::test
