#pragma once
// HTTPS on 127.0.0.1 for tests: a test CA made at run time, a server certificate for 127.0.0.1 signed
// by it, and a cpp-httplib server on a free port that answers as each test tells it.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_util.h"

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace talvex::test {

// A CA and one server certificate (subjectAltName IP 127.0.0.1), as PEM files in a folder of their own.
class TestCa {
 public:
  TestCa();
  std::string ca_pem() const { return ca_pem_; }
  std::filesystem::path cert_file() const { return dir_ / "server.pem"; }
  std::filesystem::path key_file() const { return dir_ / "server.key"; }

 private:
  TempDir dir_;
  std::string ca_pem_;
};

// One CA for the whole test program (making keys is not free).
const TestCa& shared_test_ca();

struct SeenRequest {
  std::string method;
  std::string path;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class TlsTestServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // Every request goes to handler (set_reply() sets a simple one).
  explicit TlsTestServer(const TestCa& ca);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  std::string base() const;  // https://127.0.0.1:PORT
  int port() const { return port_; }
  void set_handler(Handler h);
  void set_reply(int status, std::string body, std::string content_type = "application/json");
  std::vector<SeenRequest> requests() const;

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<SeenRequest> seen_;
};

// A loopback port where nothing listens: connections are refused.
int refused_port();

}  // namespace talvex::test
