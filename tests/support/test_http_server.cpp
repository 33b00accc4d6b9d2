/*
 * Runs a cpp-httplib server, plain or TLS, on a loopback port. start() binds on the caller's
 * thread, so port_ is known before the listening thread exists, and it returns only once the
 * server runs.
 */
#include "tests/support/test_http_server.h"

#include <stdexcept>

#include "tests/support/test_util.h"

namespace talvex::test {

TestHttpServer::TestHttpServer() : server_(std::make_unique<httplib::Server>()) {}

TestHttpServer::TestHttpServer(const TestCertificates& certs)
    : server_(std::make_unique<httplib::SSLServer>(certs.server_cert(), certs.server_key())), tls_(true) {
  if (!server_->is_valid()) throw std::runtime_error("test HTTPS server cannot start");
}

TestHttpServer::TestHttpServer(const std::filesystem::path& cert_file, const std::filesystem::path& key_file)
    : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())), tls_(true) {
  if (!server_->is_valid()) throw std::runtime_error("test HTTPS server cannot start");
}

TestHttpServer::~TestHttpServer() {
  // Makes listen_after_bind() return; without it the join would wait forever. A server that was
  // never started has no thread to join.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void TestHttpServer::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  if (!wait_until([this] { return server_->is_running(); })) throw std::runtime_error("test server did not start");
}

std::string TestHttpServer::base() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace talvex::test
