#pragma once
// WebSocket servers for tests on the loopback interface, built on Boost.Beast (independent of our
// client), plain or over TLS with a certificate of a test CA, each connection driven by a script on a
// thread of its own; and a raw TCP listener for faults Beast will not make.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_ca.h"

namespace talvex::test {

struct WsFrame {
  bool binary = false;
  std::string data;
};

// One accepted connection, server side. Calls block; a failed call marks the peer gone.
class WsPeer {
 public:
  virtual ~WsPeer() = default;
  // The next data message; none once the client closed (client_close holds its code) or the
  // connection failed.
  virtual std::optional<WsFrame> read() = 0;
  virtual bool send_text(const std::string& text) = 0;
  virtual bool send_binary(const std::string& bytes) = 0;
  // One message sent as several frames.
  virtual bool send_fragments(const std::vector<std::string>& parts) = 0;
  virtual bool ping(const std::string& payload) = 0;
  virtual bool close(std::uint16_t code, const std::string& reason) = 0;
  // Reads until the client goes (its close is answered).
  void drain() {
    while (read()) {
    }
  }

  std::optional<std::uint16_t> client_close;  // the close code the client sent, 0 without a code
  std::string client_close_reason;
  std::atomic<bool> pong_seen{false};
  bool close_answered = false;  // after close(): the client answered with its own close frame
  std::string target;  // the request target of the upgrade
};

class WsServer {
 public:
  using Script = std::function<void(WsPeer&)>;
  // tls: serve wss with this certificate; bind: the loopback address to listen on.
  // port 0: one the system picks. Throws when the address cannot be bound.
  explicit WsServer(Script script, std::optional<TestCert> tls = std::nullopt, const std::string& bind = "127.0.0.1",
                    std::uint16_t port = 0);
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  std::uint16_t port() const;
  int connections() const { return connections_.load(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<int> connections_{0};
};

// Accepts TCP connections and hands each socket to the script on a thread of its own; with tls set,
// the TLS handshake is done first and the script gets nothing more to say (it holds the connection).
class RawListener {
 public:
  using Script = std::function<void(int fd)>;
  explicit RawListener(Script script, std::optional<TestCert> tls = std::nullopt);
  ~RawListener();
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  Script script_;
  std::optional<TestCert> tls_;
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
};

// Holds a raw connection open until the listener stops.
void hold_open(int fd);
// Reads the client's upgrade request and answers it properly, followed by `then` (raw bytes);
// false when the client went away first.
bool raw_accept_upgrade(int fd, const std::string& then = {});
// One unmasked server frame with the given first byte (FIN and opcode).
std::string raw_frame(std::uint8_t first, const std::string& payload, bool masked = false);

}  // namespace talvex::test
