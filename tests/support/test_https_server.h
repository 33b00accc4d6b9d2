#pragma once
// HTTPS servers on the loopback for tests: a certificate authority made at test time, a server
// certificate it signs for 127.0.0.1, 127.0.0.2 and localhost, and a cpp-httplib server on a port
// the system picks, optionally bound to one address.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include "tests/support/test_util.h"

namespace talvex::test {

class TestCa {
 public:
  TestCa();
  // PEM text of the authority's certificate (what a client trusts).
  const std::string& ca_pem() const { return ca_pem_; }
  const std::filesystem::path& cert_file() const { return cert_file_; }
  const std::filesystem::path& key_file() const { return key_file_; }

 private:
  TempDir dir_;
  std::string ca_pem_;
  std::filesystem::path cert_file_, key_file_;
};

class TestHttpsServer {
 public:
  // Binds to host on a free port (or on port when not 0) and serves until destroyed.
  TestHttpsServer(const TestCa& ca, const std::string& host = "127.0.0.1", int port = 0);
  ~TestHttpsServer();
  httplib::SSLServer& server() { return *server_; }
  int port() const { return port_; }
  std::string url(const std::string& path) const;

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::string host_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace talvex::test
