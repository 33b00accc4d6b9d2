#pragma once
// An HTTPS server on 127.0.0.1 that answers as each test tells it and keeps every request it saw.
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_http_server.h"
#include "tests/support/test_util.h"

namespace talvex::test {

// One test CA for the whole test program (making keys is not free).
const TestCertificates& shared_test_certificates();

struct SeenRequest {
  std::string method;
  std::string path;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class RecordingHttpsServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // Answers 200 with a report id until told otherwise.
  explicit RecordingHttpsServer(const TestCertificates& certs = shared_test_certificates());
  RecordingHttpsServer(const std::filesystem::path& cert_file, const std::filesystem::path& key_file);

  std::string base() const { return server_.base(); }
  int port() const { return server_.port(); }
  void set_handler(Handler h);
  void set_reply(int status, std::string body, std::string content_type = "application/json");
  std::vector<SeenRequest> requests() const;

 private:
  void start();

  mutable std::mutex mu_;
  Handler handler_;
  std::vector<SeenRequest> seen_;
  TestHttpServer server_;  // last: it stops before what its handlers use goes
};

// A loopback port where nothing listens: connections are refused.
int refused_port();

}  // namespace talvex::test
