#pragma once
// A plain-TCP server on 127.0.0.1 that answers HTTP requests byte by byte as a test scripts it, for
// the faults a real server library cannot make: a body that stalls, runs over its length or is cut.
// Each connection gets its handler on a thread of its own; the destructor releases held connections.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace talvex::test {

class RawConnection {
 public:
  RawConnection(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}
  // The request's head: request line and headers, through the blank line.
  const std::string& request() const { return request_; }
  // One header's value from the request head (name without regard to case), or "".
  std::string request_header(std::string_view name) const;
  bool send(std::string_view bytes);
  // Waits until the client goes away or the responder stops.
  void hold();
  // Makes the end of the handler reset the connection rather than close it in order.
  void reset();

 private:
  friend class RawHttpResponder;
  bool read_head();
  int fd_;
  int stop_fd_;
  std::string request_;
};

class RawHttpResponder {
 public:
  using Handler = std::function<void(RawConnection&)>;
  explicit RawHttpResponder(Handler handler);
  ~RawHttpResponder();
  RawHttpResponder(const RawHttpResponder&) = delete;
  RawHttpResponder& operator=(const RawHttpResponder&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Request heads in the order they came.
  std::vector<std::string> requests() const;

 private:
  void accept_loop();
  Handler handler_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> fds_;
  std::vector<std::string> requests_;
};

}  // namespace talvex::test
