#pragma once
// The page's account commands, plugged into the command services by name.
#include "app/commands/command_table.h"

namespace talvex {

// Adds account_send_code, account_verify, account_refresh, account_unlink, account_sign_out,
// account_google_start and account_google_replace.
void plug_account_commands(CommandServices& services);

// The start of the rejection when the blocking work of a command ended by a fault.
inline constexpr std::string_view kAccountTaskFailed = "task failed: ";

// Runs an account operation as a pool task: anything it throws is recorded as a fault and becomes the
// command's rejection, kAccountTaskFailed followed by the fault's description (a command error when
// command_error is set, else a text).
AccountOp as_task(std::expected<void, Json> (*op)(AppHandle&, const std::shared_ptr<Shared>&, const AccountArgs&),
                  bool command_error);

// E-mail as sent: white space gone at both ends, lower case.
std::string normalise_email(std::string_view email);
// The code's ASCII digits in order; everything else dropped.
std::string code_digits(std::string_view code);

}  // namespace talvex
