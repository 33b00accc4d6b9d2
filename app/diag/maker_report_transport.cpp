// Alone in its file so that a test build can link a transport of its own in its place.
#include "app/diag/report_actions.h"
#include "config/maker_hosts.h"

namespace talvex {

const ReportTransport& report_transport() {
  static const ReportTransport transport{std::string(maker_web_host()), std::string(maker_ru_api_host()),
                                         https_report_post()};
  return transport;
}

}  // namespace talvex
