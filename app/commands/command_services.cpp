// Where each subsystem's operation is plugged into the commands. An operation that is not listed
// here makes its command reject the call.
#include "app/commands/command_table.h"
#include "app/diag/report_actions.h"
#include "app/state/shared.h"
#include "core/diag/user_reports.h"

namespace talvex {

CommandServices production_command_services() {
  CommandServices s;
  // s.start_model_download: the model download.
  // s.start_update_install: the updater.
  // s.recognise_again: recognition of a saved dictation.
  s.check_contact_email = [](std::string_view email) { return check_contact_email(email); };
  s.send_problem_report = [](AppHandle& app, std::shared_ptr<Shared> shared, std::string email, std::string text) {
    problem_report_thread(app, *shared, report_transport(), email, text);
  };
  // s.account["account_send_code"] ... s.account["account_unlink"]: account operations.
  return s;
}

}  // namespace talvex
