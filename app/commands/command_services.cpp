// Where each subsystem's operation is plugged into the commands. An operation that is not listed
// here makes its command reject the call.
#include "app/commands/command_table.h"

namespace talvex {

CommandServices production_command_services() {
  CommandServices s;
  // s.start_model_download: the model download.
  // s.start_update_install: the updater.
  // s.recognise_again: recognition of a saved dictation.
  // s.check_contact_email, s.send_problem_report: problem reports.
  // s.account["account_send_code"] ... s.account["account_unlink"]: account operations.
  return s;
}

}  // namespace talvex
