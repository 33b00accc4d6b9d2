#pragma once
// The updater's HTTPS over libcurl: HTTPS only, redirects (at most 5) only to HTTPS, a status of 400
// or more reported as an error, and trust in the given roots only.
#include <string>

#include "core/update/updater.h"

namespace talvex {

class CurlReleaseTransport final : public ReleaseTransport {
 public:
  // roots_pem: the certificate authorities trusted, as PEM text.
  explicit CurlReleaseTransport(std::string roots_pem) : roots_pem_(std::move(roots_pem)) {}

  Result<std::string> get(const std::string& url, const HttpHeaders& headers, std::chrono::seconds timeout,
                          std::size_t max_bytes) override;
  Result<void> get_stream(const std::string& url, const HttpHeaders& headers, std::chrono::seconds timeout,
                          const Sink& sink) override;

 private:
  std::string roots_pem_;
};

}  // namespace talvex
