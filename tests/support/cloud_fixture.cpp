/*
 * Plays the server side of a recognition stream from a script. run() serves one connection: it
 * records each frame, then answers according to how far the stream has come. The accessors copy
 * the records under the same mutex, and wait_done() polls the count that run() raises on leaving.
 */
#include "tests/support/cloud_fixture.h"

#include <chrono>
#include <cstdio>

#include "tests/support/test_util.h"

namespace talvex::test {

namespace {

std::string error_json(const std::pair<std::string, std::string>& e) {
  return R"({"type":"error","code":")" + e.first + R"(","message":")" + e.second + R"("})";
}

}  // namespace

// tls_ is declared before server_, so it reads the certificate option before that is moved away.
CloudFixture::CloudFixture(CloudScript script, std::optional<TestCert> tls)
    : script_(std::move(script)), tls_(tls.has_value()), server_([this](WsPeer& p) { run(p); }, std::move(tls)) {}

std::string CloudFixture::url() const {
  return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(server_.port()) + "/v1/stream";
}

std::vector<std::string> CloudFixture::frames() {
  std::lock_guard lock(mu_);
  return frames_;
}

std::vector<std::string> CloudFixture::binaries() {
  std::lock_guard lock(mu_);
  return binaries_;
}

bool CloudFixture::wait_done() {
  return wait_until([&] { return done_.load() > 0; }, std::chrono::seconds(60));
}

void CloudFixture::run(WsPeer& p) {
  bool first_audio = true;
  bool ready = false;
  while (auto f = p.read()) {
    {
      std::lock_guard lock(mu_);
      if (f->binary) {
        frames_.push_back("bin:" + std::to_string(f->data.size()));
        binaries_.push_back(f->data);
      } else {
        frames_.push_back(f->data);
      }
    }
    // The first frame, whatever it holds, gets only "ready"; audio in it would not trigger the
    // partials.
    if (!ready) {
      p.send_text(R"({"type":"ready","remaining_s":3600})");
      ready = true;
      continue;
    }
    if (f->binary && first_audio) {
      first_audio = false;
      if (script_.error_on_audio) {
        p.send_text(error_json(*script_.error_on_audio));
        continue;
      }
      for (const auto& t : script_.partials) p.send_text(R"({"type":"partial","text":")" + t + R"("})");
    }
    // Compared byte for byte: extra spaces in the JSON would not match.
    if (!f->binary && f->data == R"({"type":"end"})") {
      if (script_.error_at_end) {
        p.send_text(error_json(*script_.error_at_end));
      } else {
        char num[32];
        // %g drops trailing zeros: 1.0 is sent as 1, 2.5 as 2.5.
        std::snprintf(num, sizeof num, "%g", script_.audio_s);
        p.send_text(R"({"type":"final","text":")" + script_.final_text + R"(","audio_s":)" + num + "}");
      }
      p.close(1000, "");
      break;
    }
  }
  // Also reached when the client leaves without "end".
  ++done_;
}

}  // namespace talvex::test
