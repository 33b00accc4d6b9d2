/*
 * Each GET or POST, whatever its path, is copied into seen_ and then answered by the current
 * handler. start() installs a default reply and both routes before the server listens, so no
 * request finds an empty handler. mu_ guards the handler and the record, since requests arrive on
 * server threads while the test changes replies or reads.
 */
#include "tests/support/recording_https_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace talvex::test {

const TestCertificates& shared_test_certificates() {
  static const TestCertificates certs;
  return certs;
}

RecordingHttpsServer::RecordingHttpsServer(const TestCertificates& certs) : server_(certs) { start(); }

RecordingHttpsServer::RecordingHttpsServer(const std::filesystem::path& cert_file, const std::filesystem::path& key_file)
    : server_(cert_file, key_file) {
  start();
}

void RecordingHttpsServer::start() {
  set_reply(200, R"({"id":"lq-abcd1234"})");
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    Handler h;
    {
      std::lock_guard lock(mu_);
      SeenRequest seen{req.method, req.path, req.get_header_value("Content-Type"), req.body, {}};
      for (const auto& [k, v] : req.headers) seen.headers.emplace_back(k, v);
      seen_.push_back(std::move(seen));
      // Copied so that the call below runs without the lock: a slow handler does not hold up
      // requests(), and a handler may itself call set_reply(), which counts from the next request.
      h = handler_;
    }
    h(req, res);
  };
  server_.server().Post(".*", handle);
  server_.server().Get(".*", handle);
  server_.start();
}

void RecordingHttpsServer::set_handler(Handler h) {
  std::lock_guard lock(mu_);
  handler_ = std::move(h);
}

void RecordingHttpsServer::set_reply(int status, std::string body, std::string content_type) {
  set_handler([status, body, content_type](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, content_type.c_str());
  });
}

std::vector<SeenRequest> RecordingHttpsServer::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

int refused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind picks a free one and getsockname reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  ::close(fd);  // bound but never listening: nothing answers there
  return port;
}

}  // namespace talvex::test
