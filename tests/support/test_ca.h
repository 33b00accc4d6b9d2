#pragma once
// A certificate authority made at test time, and server certificates it signs, all in PEM.
#include <string>
#include <vector>

namespace talvex::test {

struct TestCert {
  std::string cert_pem;  // the server's certificate followed by nothing else
  std::string key_pem;
};

class TestCa {
 public:
  explicit TestCa(const std::string& name = "Talvex Test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& root_pem() const { return root_pem_; }
  // A server certificate for these DNS names and IP addresses (text form).
  TestCert issue(const std::vector<std::string>& dns, const std::vector<std::string>& ips) const;

 private:
  void* key_ = nullptr;   // EVP_PKEY
  void* cert_ = nullptr;  // X509
  std::string root_pem_;
};

}  // namespace talvex::test
