#pragma once
// A stand-in for the cloud recognition service on the loopback interface: it speaks the stream
// protocol (start, ready, partials, final or error) and records every frame the client sent.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/ws_server.h"

namespace talvex::test {

struct CloudScript {
  std::vector<std::string> partials;  // sent after the first audio frame
  std::string final_text = "cloud words";
  double audio_s = 1.0;
  // code and message sent after the first audio frame; the server then waits for the client to go
  std::optional<std::pair<std::string, std::string>> error_on_audio;
  // code and message sent in place of the final text
  std::optional<std::pair<std::string, std::string>> error_at_end;
};

class CloudFixture {
 public:
  explicit CloudFixture(CloudScript script, std::optional<TestCert> tls = std::nullopt);
  std::string url() const;  // ws:// or wss:// 127.0.0.1 with the port and "/v1/stream"
  std::uint16_t port() const { return server_.port(); }
  int connections() const { return server_.connections(); }
  // Text frames as they came, binary frames as "bin:" and their size.
  std::vector<std::string> frames();
  std::vector<std::string> binaries();
  // A connection has ended.
  bool wait_done();

 private:
  void run(WsPeer& p);
  CloudScript script_;
  bool tls_;
  std::mutex mu_;
  std::vector<std::string> frames_;
  std::vector<std::string> binaries_;
  std::atomic<int> done_{0};
  WsServer server_;  // last: it calls run() until it goes
};

}  // namespace talvex::test
