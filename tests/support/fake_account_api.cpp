/*
 * Answers account API calls inside the test process and keeps a record of them. Both constructors
 * route GET and POST on any path to handle(), which stores a copy of the request, takes the next
 * scripted reply for its path or builds a default one, and then writes it out. One mutex guards
 * the record, the scripts, the expected grants and the token counter, because requests are served
 * while the test thread calls the public methods.
 */
#include "tests/support/fake_account_api.h"

#include <thread>

#include "core/runtime/json.h"

namespace talvex::test {

// own_certs_ is declared before certs_ in the class and so is built first; the other way round,
// the reference would be bound through an empty pointer.
FakeAccountApi::FakeAccountApi()
    : own_certs_(std::make_unique<TestCertificates>()), certs_(*own_certs_) {
  auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_.server().Get(".*", h);
  server_.server().Post(".*", h);
  server_.start();
}

// Only a reference is kept here and own_certs_ stays null, so the caller's certificates must
// outlive this object.
FakeAccountApi::FakeAccountApi(const TestCertificates& certs) : certs_(certs) {
  auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_.server().Get(".*", h);
  server_.server().Post(".*", h);
  server_.start();
}

AccountHosts FakeAccountApi::hosts() const {
  AccountHosts h;
  h.web = server_.base();
  h.regional = "https://127.0.0.1:1";
  h.trust_roots_pem = certs_.ca_pem();
  h.connect_timeout = std::chrono::seconds(10);
  h.total_timeout = std::chrono::seconds(30);
  return h;
}

void FakeAccountApi::script(const std::string& path, std::vector<AccountReply> replies) {
  std::lock_guard lock(mu_);
  // Replaces whatever was left of an earlier script for the path; an empty list brings the default
  // replies back at once.
  scripts_[path] = std::move(replies);
}

std::vector<AccountRequest> FakeAccountApi::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<AccountRequest> FakeAccountApi::requests_to(const std::string& path) const {
  std::vector<AccountRequest> out;
  // requests() takes the lock and returns a copy, so the filtering runs unlocked. Calling this
  // with mu_ already held would deadlock.
  for (auto& r : requests())
    if (r.path == path) out.push_back(r);
  return out;
}

void FakeAccountApi::expect_google(std::string grant, std::string code_challenge) {
  std::lock_guard lock(mu_);
  google_[std::move(grant)] = std::move(code_challenge);
}

std::string FakeAccountApi::last_refresh_token() const {
  std::lock_guard lock(mu_);
  return last_refresh_;
}

// Runs with mu_ held by handle(), so it must not lock again. The counter makes each session
// distinct: the first carries at-1 and rt-1, the second at-2 and rt-2. me_json is spliced in as it
// stands, so it has to be valid JSON.
std::string FakeAccountApi::session_json(bool with_account) {
  ++issued_;
  last_refresh_ = "rt-" + std::to_string(issued_);
  std::string s = R"({"access_token":"at-)" + std::to_string(issued_) + R"(","expires_in":3600,"refresh_token":")" +
                  last_refresh_ + R"(","device_id":"d1")";
  if (with_account) s += R"(,"account":)" + me_json;
  return s + "}";
}

AccountReply FakeAccountApi::default_reply(const AccountRequest& r) {
  if (r.path == "/api/account/login/start" || r.path == "/api/account/logout" ||
      r.path == "/api/account/devices/revoke")
    return {200, "{}"};
  if (r.path == "/api/account/login/verify") return {200, session_json(true)};
  if (r.path == "/api/account/refresh") return {200, session_json(false)};
  if (r.path == "/api/account/me") return {200, me_json};
  if (r.path == "/api/account/google/exchange") {
    auto body = parse_json_strict(r.body);
    if (!body) return {400, R"({"error":"bad_request"})"};
    auto grant = json_string((*body)["grant"]).value_or("");
    auto verifier = json_string((*body)["code_verifier"]).value_or("");
    auto it = google_.find(grant);
    // An absent grant or verifier has become "" by now and goes through the same check. A grant
    // that matches stays in the map, so it can be exchanged again.
    if (it == google_.end() || sha256_b64url(verifier) != it->second)
      return {400, R"({"error":"pkce","message":"Proof key does not match."})"};
    return {200, session_json(true)};
  }
  return {404, R"({"error":"not_found"})"};
}

void FakeAccountApi::handle(const httplib::Request& req, httplib::Response& res) {
  AccountRequest r;
  r.method = req.method;
  r.path = req.path;
  r.body = req.body;
  if (req.has_header("Authorization")) r.authorization = req.get_header_value("Authorization");
  if (req.has_header("Content-Type")) r.content_type = req.get_header_value("Content-Type");
  r.user_agent = req.has_header("User-Agent");
  AccountReply reply;
  {
    std::lock_guard lock(mu_);
    seen_.push_back(r);
    auto it = scripts_.find(r.path);
    if (it != scripts_.end() && !it->second.empty()) {
      reply = it->second.front();
      it->second.erase(it->second.begin());
    } else {
      reply = default_reply(r);
    }
  }
  // Both waits come after the lock is released, so other requests are still answered meanwhile.
  // The request is already in seen_, so a test can see it arrive before it releases the hold.
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
  if (reply.hold.valid()) reply.hold.wait();
  res.status = reply.status;
  res.set_content(reply.body, "application/json");
}

}  // namespace talvex::test
