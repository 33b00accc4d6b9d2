#pragma once
// Servers of a model's files for download tests: a real HTTPS server (cpp-httplib, which answers
// Range requests itself) and a raw responder that misbehaves on purpose. Both log every request's
// path and Range header.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/model/model_table.h"
#include "tests/support/raw_http_responder.h"
#include "tests/support/test_http_server.h"
#include "tests/support/test_tls.h"

namespace talvex::test {

// A generated model: files of the given sizes with pseudo-random content, and a table naming them
// under the public model host with the given path.
struct GeneratedModel {
  std::map<std::string, std::string> content;
  ModelSpec spec;
};
GeneratedModel generate_model(const std::vector<std::pair<std::string, std::size_t>>& files,
                              std::string source_path = "/org/model/resolve/rev");

struct FileRequest {
  std::string name;   // last path component
  std::string range;  // "" when none
};

class RequestLog {
 public:
  void add(FileRequest r);
  std::vector<FileRequest> all() const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::vector<FileRequest> requests_;
};

// Healthy HTTPS file server; names not in `files` get 404, and so does every name in `missing`.
class HttpsFileServer {
 public:
  HttpsFileServer(const TestCertificates& certs, std::map<std::string, std::string> files,
                  std::vector<std::string> missing = {});
  std::string base() const { return server_.base(); }
  RequestLog log;

 private:
  std::map<std::string, std::string> files_;
  std::vector<std::string> missing_;
  TestHttpServer server_;
};

// How the raw server answers.
struct RawBehaviour {
  std::size_t step = 0;                      // bytes per send; 0: all at once
  std::chrono::milliseconds pause{0};        // between sends
  bool ignore_range = false;                 // answer 200 with the whole file
  std::optional<std::size_t> stall_after{};  // send this many body bytes, then hold the connection
  std::string extra{};                       // sent after the file, beyond its length
  std::optional<std::size_t> declared_length{};  // Content-Length to announce instead of the true one
  bool close_delimited = false;              // no Content-Length: the body ends with the connection
  int status = 0;                            // answer this status with an empty body instead
  std::string corrupt{};                     // content served in place of every file
};

class RawFileServer {
 public:
  RawFileServer(std::map<std::string, std::string> files, RawBehaviour behaviour);
  std::string base() const { return responder_.base(); }
  RequestLog log;

 private:
  void serve(RawConnection& c);
  std::map<std::string, std::string> files_;
  RawBehaviour behaviour_;
  RawHttpResponder responder_;
};

// A loopback address whose port refuses every connection while the object lives.
class RefusedPort {
 public:
  RefusedPort();
  ~RefusedPort();
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace talvex::test
