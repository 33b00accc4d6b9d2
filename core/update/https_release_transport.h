#pragma once
// The updater's requests through the program's HTTPS client: https only, redirects only to https, a
// status of 400 or more an error, the compiled-in roots (or a test's own CA).
#include <string>

#include "core/update/updater.h"

namespace talvex {

class HttpsReleaseTransport final : public ReleaseTransport {
 public:
  // trust_roots_pem: empty for the compiled-in roots.
  explicit HttpsReleaseTransport(std::string trust_roots_pem = {}) : roots_(std::move(trust_roots_pem)) {}

  Result<std::string> get(const std::string& url, const HttpHeaders& headers, std::chrono::seconds timeout,
                          std::size_t max_bytes) override;
  Result<void> get_stream(const std::string& url, const HttpHeaders& headers, std::chrono::seconds timeout,
                          const Sink& sink) override;

 private:
  std::string roots_;
};

}  // namespace talvex
