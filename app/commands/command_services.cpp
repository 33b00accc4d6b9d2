// Where each subsystem's operation is plugged into the commands. An operation that is not listed
// here makes its command reject the call.
#include "app/account/account_commands.h"
#include "app/cloud/recognise_again.h"
#include "app/cloud/token_source.h"
#include "app/commands/command_table.h"
#include "app/diag/report_actions.h"
#include "app/startup/app_setup.h"
#include "app/state/shared.h"
#include "app/update/update_install.h"
#include "config/cloud_endpoint.h"
#include "core/diag/user_reports.h"

namespace talvex {

CommandServices production_command_services() {
  CommandServices s;
  s.start_model_download = [](AppHandle& app, std::shared_ptr<Shared> shared) { start_model_download(app, shared); };
  s.start_update_install = [](AppHandle& app, std::shared_ptr<Shared> shared) {
    start_update_install(app, std::move(shared));
  };
  // The command starts the worker itself, so a thread the system refuses becomes its rejection.
  s.recognise_again = [](AppHandle& app, std::shared_ptr<Shared> shared, Entry entry, std::vector<float> samples) {
    Shared* raw = shared.get();
    const CloudEndpoint& endpoint = cloud_endpoint();
    RetryCloud cloud{[raw] { return cloud_access_token(*raw); }, cloud_stream_url(endpoint),
                     CloudLink{endpoint.roots_pem}};
    recognise_again(app, std::move(shared), std::move(entry), std::move(samples), cloud);
  };
  s.check_contact_email = [](std::string_view email) { return check_contact_email(email); };
  s.send_problem_report = [](AppHandle& app, std::shared_ptr<Shared> shared, std::string email, std::string text) {
    problem_report_thread(app, *shared, report_transport(), email, text);
  };
  plug_account_commands(s);
  return s;
}

}  // namespace talvex
