#pragma once
// HTTP and HTTPS servers on 127.0.0.1 for tests: cpp-httplib on a port of its own choosing, serving
// on a thread of its own from start() until the object goes. Register handlers before start().
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/test_tls.h"

namespace talvex::test {

class TestHttpServer {
 public:
  // Plain HTTP (a client built to allow loopback http reaches it).
  TestHttpServer();
  // HTTPS with a certificate of the given test CA.
  explicit TestHttpServer(const TestCertificates& certs);
  // HTTPS with a certificate and key from PEM files.
  TestHttpServer(const std::filesystem::path& cert_file, const std::filesystem::path& key_file);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  httplib::Server& server() { return *server_; }
  void start();
  int port() const { return port_; }
  // "https://127.0.0.1:PORT" (or http), without a trailing "/".
  std::string base() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace talvex::test
