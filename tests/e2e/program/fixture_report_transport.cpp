// The test build's report hosts: both are the fixture server that a test names in
// TALVEX_E2E_REPORT_HOST (its port is chosen when it starts), trusted through the test build's own
// roots. Linked only into the test build, in place of the maker's hosts; without the variable reports
// go to a loopback port nothing listens on.
#include <cstdlib>

#include "app/diag/report_actions.h"

namespace talvex {

const ReportTransport& report_transport() {
  static const ReportTransport transport = [] {
    const char* host = std::getenv("TALVEX_E2E_REPORT_HOST");
    const std::string base = host && *host ? host : "https://127.0.0.1:9";
    return ReportTransport{base, base, https_report_post()};
  }();
  return transport;
}

}  // namespace talvex
