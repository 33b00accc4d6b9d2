/*
 * Makes model files with known hashes and serves them to download tests, either properly or with
 * chosen faults. Both servers find a file by the last component of the request path and log the
 * request before they decide on an answer, so refused requests are logged too. HttpsFileServer
 * leaves the transfer to the HTTP library, while RawFileServer writes the status line, headers and
 * body itself as its RawBehaviour says. RefusedPort covers the case where no connection is made at
 * all.
 */
#include "tests/support/model_file_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <thread>

namespace talvex::test {

namespace {

// Writes the high half of each byte first, so 0x3f becomes "3f" and the result has 64 lowercase
// digits.
std::string sha256_hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : md) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// "/org/rev/a.bin?x=1" gives "a.bin". Without a "?" the whole text is kept, and without a "/" the
// npos + 1 wraps to 0, so the text comes back whole.
std::string last_component(const std::string& path) {
  const auto q = path.find('?');
  const std::string p = path.substr(0, q);
  return p.substr(p.rfind('/') + 1);
}

}  // namespace

GeneratedModel generate_model(const std::vector<std::pair<std::string, std::size_t>>& files, std::string source_path) {
  GeneratedModel m;
  m.spec.id = "test-model";
  m.spec.source = std::string(kPublicModelHost) + source_path;
  // The seed depends only on the number of files (two give 15838), so the same list yields the
  // same bytes and hashes in every run.
  std::mt19937 rng(static_cast<unsigned>(files.size() * 7919));
  for (const auto& [name, size] : files) {
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    // The hash is taken before the next line moves the data away.
    m.spec.files.push_back({name, sha256_hex(data), size});
    m.content[name] = std::move(data);
  }
  return m;
}

void RequestLog::add(FileRequest r) {
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(r));
}

std::vector<FileRequest> RequestLog::all() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t RequestLog::size() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

HttpsFileServer::HttpsFileServer(const TestCertificates& certs, std::map<std::string, std::string> files,
                                 std::vector<std::string> missing)
    : files_(std::move(files)), missing_(std::move(missing)), server_(certs) {
  server_.server().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string name = last_component(req.path);
    log.add({name, req.get_header_value("Range")});
    const auto it = files_.find(name);
    if (it == files_.end() || std::ranges::find(missing_, name) != missing_.end()) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    res.set_content(it->second, "application/octet-stream");
  });
  server_.start();
}

// responder_ is declared last, so it starts accepting only when the files and the behaviour are in
// place, and it is destroyed first, joining its threads while they still exist.
RawFileServer::RawFileServer(std::map<std::string, std::string> files, RawBehaviour behaviour)
    : files_(std::move(files)), behaviour_(std::move(behaviour)), responder_([this](RawConnection& c) { serve(c); }) {}

void RawFileServer::serve(RawConnection& c) {
  const std::string& head = c.request();
  const auto sp1 = head.find(' ');
  // The target lies between the first two spaces: in "GET /a/b.bin HTTP/1.1" they are at 3 and 12,
  // which leaves the 8 characters of "/a/b.bin".
  const auto sp2 = head.find(' ', sp1 + 1);
  const std::string name = last_component(head.substr(sp1 + 1, sp2 - sp1 - 1));
  const std::string range = c.request_header("Range");
  log.add({name, range});
  if (behaviour_.status != 0) {
    c.send("HTTP/1.1 " + std::to_string(behaviour_.status) + " Nope\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  const auto it = files_.find(name);
  if (it == files_.end()) {
    c.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  std::string data = behaviour_.corrupt.empty() ? it->second : behaviour_.corrupt;
  std::size_t from = 0;
  // Only the start of the range counts: "bytes=40-" leaves "40-", and stoull stops at the dash.
  // For a file of 100 bytes the reply is then a 206 with Content-Range 40-99/100 and a
  // Content-Length of 60.
  if (!behaviour_.ignore_range && range.starts_with("bytes=")) from = std::stoull(range.substr(6));
  from = std::min(from, data.size());
  std::string body = data.substr(from) + behaviour_.extra;
  std::string reply = from > 0 ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
  if (from > 0) {
    reply += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(data.size() - 1) + "/" +
             std::to_string(data.size()) + "\r\n";
  }
  if (!behaviour_.close_delimited) {
    // body already includes the extra bytes, so the announced length covers them unless
    // declared_length sets another.
    reply += "Content-Length: " + std::to_string(behaviour_.declared_length.value_or(body.size())) + "\r\n";
  }
  reply += "Connection: close\r\n\r\n";
  if (!c.send(reply)) return;
  std::size_t sent = 0;
  // With a body of 10 bytes, a step of 4 and stall_after 6, the loop sends 4 bytes, then 2, and
  // the connection is held. A stall_after beyond the body sends all of it and still holds.
  const std::size_t limit = behaviour_.stall_after.value_or(body.size());
  while (sent < std::min(limit, body.size())) {
    const std::size_t n = std::min(behaviour_.step ? behaviour_.step : body.size(), std::min(limit, body.size()) - sent);
    if (!c.send(std::string_view(body).substr(sent, n))) return;
    sent += n;
    if (behaviour_.pause.count() > 0) std::this_thread::sleep_for(behaviour_.pause);
  }
  if (behaviour_.stall_after) c.hold();
}

// The socket is bound but never listens, so the system refuses connections to it, and keeping it
// open keeps the port from being given to another socket. Port 0 in the address lets the system
// choose; getsockname then tells which one it took.
RefusedPort::RefusedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot hold a refused port");
  }
  port_ = ntohs(addr.sin_port);
}

RefusedPort::~RefusedPort() { ::close(fd_); }

}  // namespace talvex::test
