#include "tests/support/x_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace talvex::test {

namespace {

// Clients on this machine speak little-endian; the proxy reads only the lengths and opcodes.
std::uint32_t u16_at(const std::string& s, std::size_t at) {
  return static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8;
}
std::uint32_t u32_at(const std::string& s, std::size_t at) { return u16_at(s, at) | u16_at(s, at + 2) << 16; }
std::size_t pad4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

bool send_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

sockaddr_un unix_address(const std::string& path, bool abstract, socklen_t& len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::size_t at = abstract ? 1 : 0;
  std::memcpy(a.sun_path + at, path.data(), path.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + path.size() + (abstract ? 0 : 1));
  return a;
}

// One client's connection and its own to the server.
struct Link {
  int client = -1, server = -1;
  // Client to server: the header being read and the bytes of the message left to pass.
  bool setup_read = false;
  std::string head;
  std::size_t skip = 0;
  // Server to client: bytes not yet sent on, whole messages only.
  bool setup_answered = false;
  std::string pending;
  bool held = false;
  bool open = true;
};

}  // namespace

struct XProxy::Impl {
  int listener = -1;
  int wake[2] = {-1, -1};
  int display_no = -1;
  std::string server_path;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<bool> hold_begun{false};
  mutable std::mutex mu;
  std::uint8_t hold_opcode = 0;
  int hold_countdown = 0;  // requests of hold_opcode still to pass before the hold; 0: none armed
  bool release_asked = false;
  std::list<Link> links;  // only the proxy's thread touches them

  void run() {
    while (!stop) {
      std::vector<pollfd> fds = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
      for (const Link& l : links) {
        fds.push_back({l.client, POLLIN, 0});
        fds.push_back({l.server, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 1000) < 0) continue;
      if (fds[1].revents) {
        char buf[64];
        (void)!::read(wake[0], buf, sizeof buf);
      }
      {
        std::lock_guard lock(mu);
        if (release_asked) {
          release_asked = false;
          for (Link& l : links) {
            l.held = false;
            forward_answers(l);
          }
        }
      }
      if (fds[0].revents & POLLIN) accept_client();
      std::size_t i = 2;
      for (Link& l : links) {
        if (i + 1 >= fds.size()) break;
        if (fds[i].revents) from_client(l);
        if (fds[i + 1].revents) from_server(l);
        i += 2;
      }
      links.remove_if([](const Link& l) {
        if (l.open) return false;
        ::close(l.client);
        ::close(l.server);
        return true;
      });
    }
    for (Link& l : links) {
      ::close(l.client);
      ::close(l.server);
    }
  }

  void accept_client() {
    const int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) return;
    const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    socklen_t len = 0;
    sockaddr_un a = unix_address(server_path, false, len);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), len) != 0) {
      ::close(client);
      if (server >= 0) ::close(server);
      return;
    }
    Link& l = links.emplace_back();
    l.client = client;
    l.server = server;
  }

  void from_client(Link& l) {
    char buf[1 << 16];
    const ssize_t n = ::recv(l.client, buf, sizeof buf, 0);
    if (n <= 0 || !send_all(l.server, buf, static_cast<std::size_t>(n))) {
      l.open = false;
      return;
    }
    read_requests(l, buf, static_cast<std::size_t>(n));
  }

  // Follows the requests passed on, to see the one a hold comes after.
  void read_requests(Link& l, const char* p, std::size_t n) {
    while (n > 0) {
      if (l.skip > 0) {
        const std::size_t k = std::min(l.skip, n);
        l.skip -= k;
        p += k;
        n -= k;
        continue;
      }
      // The setup's header is 12 bytes; a request's 4, or 8 when its length is in BIG-REQUESTS form.
      std::size_t need = !l.setup_read ? 12 : 4;
      if (l.setup_read && l.head.size() >= 4 && u16_at(l.head, 2) == 0) need = 8;
      const std::size_t k = std::min(need - l.head.size(), n);
      l.head.append(p, k);
      p += k;
      n -= k;
      if (l.head.size() < need) continue;
      if (need == 4 && u16_at(l.head, 2) == 0) continue;
      std::size_t total = 0;
      if (!l.setup_read) {
        total = 12 + pad4(u16_at(l.head, 6)) + pad4(u16_at(l.head, 8));
        l.setup_read = true;
      } else {
        total = 4 * std::size_t{need == 8 ? u32_at(l.head, 4) : u16_at(l.head, 2)};
        request_passed(l, static_cast<std::uint8_t>(l.head[0]));
      }
      l.skip = total > l.head.size() ? total - l.head.size() : 0;
      l.head.clear();
    }
  }

  void request_passed(Link& l, std::uint8_t opcode) {
    std::lock_guard lock(mu);
    if (hold_countdown == 0 || opcode != hold_opcode) return;
    if (--hold_countdown == 0) {
      l.held = true;
      hold_begun = true;
    }
  }

  void from_server(Link& l) {
    char buf[1 << 16];
    const ssize_t n = ::recv(l.server, buf, sizeof buf, 0);
    if (n <= 0) {
      l.open = false;
      return;
    }
    l.pending.append(buf, static_cast<std::size_t>(n));
    std::lock_guard lock(mu);
    forward_answers(l);
  }

  // Sends on the whole messages received, unless held: a client that has the head of a reply waits
  // for the rest of it, whatever it asked for.
  void forward_answers(Link& l) {
    if (l.held) return;
    std::size_t at = 0;
    bool setup = l.setup_answered;
    for (;;) {
      const std::size_t left = l.pending.size() - at;
      std::size_t size = 0;
      if (!setup) {
        if (left < 8) break;
        size = 8 + 4 * std::size_t{u16_at(l.pending, at + 6)};
      } else {
        if (left < 32) break;
        const auto type = static_cast<unsigned char>(l.pending[at]);
        // Replies and generic events carry their length; errors and other events are 32 bytes.
        size = 32 + (type == 1 || (type & 0x7f) == 35 ? 4 * std::size_t{u32_at(l.pending, at + 4)} : 0);
      }
      if (left < size) break;
      at += size;
      setup = true;
    }
    if (at == 0) return;
    if (!send_all(l.client, l.pending.data(), at)) l.open = false;
    l.pending.erase(0, at);
    l.setup_answered = setup;
  }

  void poke() { (void)!::write(wake[1], "x", 1); }
};

XProxy::XProxy() : impl_(std::make_unique<Impl>()) {
  const char* display = std::getenv("DISPLAY");
  if (!display || display[0] != ':') return;
  impl_->server_path = "/tmp/.X11-unix/X" + std::to_string(std::atoi(display + 1));
  impl_->listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (impl_->listener < 0 || ::pipe(impl_->wake) != 0) return;
  // An abstract name, which xcb tries first for ":N": nothing is left on disk, and a number in use
  // fails to bind.
  for (int n = 600 + ::getpid() % 300; n < 1000; ++n) {
    socklen_t len = 0;
    sockaddr_un a = unix_address("/tmp/.X11-unix/X" + std::to_string(n), true, len);
    if (::bind(impl_->listener, reinterpret_cast<sockaddr*>(&a), len) == 0) {
      impl_->display_no = n;
      break;
    }
  }
  if (impl_->display_no < 0 || ::listen(impl_->listener, 16) != 0) {
    impl_->display_no = -1;
    return;
  }
  impl_->thread = std::thread([this] { impl_->run(); });
}

XProxy::~XProxy() {
  if (impl_->thread.joinable()) {
    impl_->stop = true;
    impl_->poke();
    impl_->thread.join();
  }
  for (int fd : {impl_->listener, impl_->wake[0], impl_->wake[1]})
    if (fd >= 0) ::close(fd);
}

bool XProxy::ok() const { return impl_->display_no >= 0; }

std::string XProxy::display() const { return ":" + std::to_string(impl_->display_no); }

void XProxy::hold_after_request(std::uint8_t opcode, int nth) {
  std::lock_guard lock(impl_->mu);
  impl_->hold_opcode = opcode;
  impl_->hold_countdown = nth;
  impl_->hold_begun = false;
}

bool XProxy::holding() const { return impl_->hold_begun; }

void XProxy::release() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->hold_countdown = 0;
    impl_->release_asked = true;
  }
  impl_->poke();
}

}  // namespace talvex::test
