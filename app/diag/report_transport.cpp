#include "app/diag/report_actions.h"
#include "core/net/https_client.h"

namespace talvex {

ReportPost https_report_post(std::string ca_pem) {
  HttpsClientOptions options;
  options.connect_timeout = std::chrono::seconds(8);
  options.total_timeout = std::chrono::seconds(15);
  options.trust_roots_pem = std::move(ca_pem);
  return [client = HttpsClient(std::move(options))](const std::string& url,
                                                   const std::string& body) -> std::expected<HttpReply, std::string> {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body;
    auto reply = client.send(request);
    if (reply) return HttpReply{reply->head.status, std::move(reply->body)};
    // An error status is still a reply; everything else (a broken body included) is a failure without one.
    if (reply.error().failure == HttpFailure::Status) return HttpReply{reply.error().status, reply.error().body};
    return std::unexpected(reply.error().message);
  };
}

}  // namespace talvex
