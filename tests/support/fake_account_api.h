#pragma once
// The account API as tests need it: a real HTTPS server on 127.0.0.1 (test CA) that records every
// request and answers it from a script, or by default like the real service: sessions with fresh
// rotating tokens, the profile, the device removal, and a browser sign-in exchange that checks the
// proof key against the challenge the start address carried.
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/account/account_client.h"
#include "tests/support/test_http_server.h"
#include "tests/support/test_tls.h"

namespace talvex::test {

struct AccountRequest {
  std::string method;
  std::string path;
  std::string body;
  std::optional<std::string> authorization;
  std::optional<std::string> content_type;
  bool user_agent = false;
};

struct AccountReply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // before the reply is written
  // When valid, the reply also waits until the test makes it ready (or drops its promise).
  std::shared_future<void> hold{};
};

class FakeAccountApi {
 public:
  FakeAccountApi();
  // Serving with a certificate of a CA the test shares with other servers.
  explicit FakeAccountApi(const TestCertificates& certs);

  // Hosts for the client: this server as the web host, a closed loopback port as the regional one.
  AccountHosts hosts() const;
  std::string base() const { return server_.base(); }

  // Replies for one path, each used once in turn before the default answers again.
  void script(const std::string& path, std::vector<AccountReply> replies);
  std::vector<AccountRequest> requests() const;
  std::vector<AccountRequest> requests_to(const std::string& path) const;

  // The profile the default replies carry.
  std::string me_json = R"({"email":"ann@example.com","usage":{"month":"2026-12","used_s":12.5,"cap_s":3600},)"
                        R"J("devices":[{"id":"d1","name":"box (Linux)","platform":"linux","last_seen":null,"current":true}],)J"
                        R"("max_devices":2})";
  // Accepted in the browser exchange with the matching verifier; set by a test from the start address.
  void expect_google(std::string grant, std::string code_challenge);
  // The refresh token the latest session carried; "" before any.
  std::string last_refresh_token() const;

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  AccountReply default_reply(const AccountRequest& r);
  std::string session_json(bool with_account);

  std::unique_ptr<TestCertificates> own_certs_;
  const TestCertificates& certs_;
  mutable std::mutex mu_;
  std::vector<AccountRequest> seen_;
  std::map<std::string, std::vector<AccountReply>> scripts_;
  std::map<std::string, std::string> google_;  // grant -> challenge
  int issued_ = 0;
  std::string last_refresh_;
  TestHttpServer server_{certs_};  // last: it stops before what its handler uses goes
};

}  // namespace talvex::test
