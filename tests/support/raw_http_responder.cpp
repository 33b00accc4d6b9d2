/*
 * Runs a small TCP server with one accepting thread and one worker thread per connection. A worker
 * reads the request head, records it, runs the handler and closes the socket. Stopping rests on a
 * pipe: the destructor writes one byte that nobody reads, so the pipe stays readable and wakes
 * each poll that watches it. mu_ guards the open sockets and the recorded heads, which the workers
 * share with the destructor and requests().
 */
#include "tests/support/raw_http_responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace talvex::test {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// The search starts after the first line break, so the request line is never taken for a header.
// Each line's end is the starting point for the next, and the first match wins: "Range" finds
// "range: bytes=5-" and returns "bytes=5-".
std::string RawConnection::request_header(std::string_view name) const {
  const std::string want = lower(name) + ":";
  size_t pos = request_.find("\r\n");
  while (pos != std::string::npos) {
    const size_t start = pos + 2;
    const size_t end = request_.find("\r\n", start);
    if (end == std::string::npos) break;
    std::string_view line(request_.data() + start, end - start);
    if (lower(line.substr(0, want.size())) == want) {
      auto value = line.substr(want.size());
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    pos = end;
  }
  return "";
}

bool RawConnection::read_head() {
  char buf[4096];
  // The whole buffer is searched again after each read, because the blank line may arrive split
  // over two of them.
  while (request_.find("\r\n\r\n") == std::string::npos) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents) return false;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    request_.append(buf, static_cast<size_t>(n));
  }
  // Whatever came after the blank line in the same read is dropped, so request() holds the head
  // alone.
  request_.resize(request_.find("\r\n\r\n") + 4);
  return true;
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns writing to a client that has gone into an error; without it SIGPIPE would
    // by default end the test process. A partial send goes round again with the rest.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void RawConnection::hold() {
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (fds[0].revents & (POLLHUP | POLLERR)) return;
    if (fds[0].revents & POLLIN) {
      // Data that still arrives is read and thrown away, or poll would return at once each time. A
      // result of 0 means the client has closed its side.
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return;
    }
  }
}

void RawConnection::reset() {
  // With a zero linger time the close at the end of the handler sends a reset.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

RawHttpResponder::RawHttpResponder(Handler handler) : handler_(std::move(handler)) {
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("raw responder cannot listen");
  }
  // Port 0 let the system choose, so the real number is read back before the constructor returns
  // and base() can use it.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

RawHttpResponder::~RawHttpResponder() {
  const char x = 1;
  (void)!::write(stop_pipe_[1], &x, 1);
  // The acceptor is joined first, so no worker or socket is added after this. Shutting the sockets
  // down then frees workers blocked in a send, and the lock is released before they are joined
  // because each needs it to finish.
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::vector<std::string> RawHttpResponder::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void RawHttpResponder::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // The socket is listed before its worker starts, so the worker's erase at the end finds it.
    fds_.push_back(fd);
    workers_.emplace_back([this, fd] {
      RawConnection conn(fd, stop_pipe_[0]);
      if (conn.read_head()) {
        {
          std::lock_guard inner(mu_);
          requests_.push_back(conn.request());
        }
        handler_(conn);
      }
      // Closed under the lock, so the destructor never shuts down a number that was reused.
      std::lock_guard inner(mu_);
      ::close(fd);
      std::erase(fds_, fd);
    });
  }
}

}  // namespace talvex::test
