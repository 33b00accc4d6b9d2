/*
 * Turns the page's account requests into calls on the account session and their failures into JSON
 * rejections. The handlers share the signature that as_task wraps, and plug_account_commands files
 * the wrapped handlers under the names the page uses. Those that can change the stored sign-in or
 * profile also refresh the tray. A rejection has one of two shapes, a plain text or a command
 * error, and the flag given to as_task has to match the one its handler uses.
 */
#include "app/account/account_commands.h"

#include "app/account/account_session.h"
#include "app/account/google_sign_in.h"
#include "app/status/status.h"
#include "core/account/referral.h"
#include "core/log/applog.h"
#include "core/runtime/panic.h"
#include "core/runtime/utf8.h"

namespace talvex {
namespace {

using Outcome = std::expected<void, Json>;

// The text rejection of the plain commands.
Json reject_text(const Shared& shared, const ApiError& e) { return Json(api_error_text(shared, e)); }
Json reject_command(const CommandError& e) { return Json(command_error_to_json(e)); }

// Stores no sign-in or profile, so it leaves the tray alone.
Outcome send_code(AppHandle&, const std::shared_ptr<Shared>& shared, const AccountArgs& a) {
  const std::string email = normalise_email(a.email.value_or(""));
  const std::string lang = account_lang(*shared);
  const AccountClient client = account_api_client(shared->account_env.hosts.web, shared->account_env.hosts);
  auto r = post_login_start(client, email, lang);
  if (!r) return std::unexpected(reject_text(*shared, r.error()));
  return {};
}

Outcome verify(AppHandle& app, const std::shared_ptr<Shared>& shared, const AccountArgs& a) {
  // Normalised just as in send_code, so that both requests carry the same address however it was
  // typed the second time.
  const std::string email = normalise_email(a.email.value_or(""));
  // A code typed as "123 456" goes out as "123456"; a missing one becomes an empty string.
  const std::string code = code_digits(a.code.value_or(""));
  const std::string lang = account_lang(*shared);
  std::optional<Referral> referral;
  if (auto ref = installer_ref_path()) referral = Referral{*ref, ReferralVia::installer};
  auto r = verify_email_code(*shared, email, code, lang, a.replace, referral);
  // Covers the other failures too: anything but a 409 "devices" becomes a command error with only
  // a message.
  if (!r) return std::unexpected(reject_command(device_limit_error(*shared, r.error())));
  log_line(kLogSignedIn);
  app.refresh_tray();
  return {};
}

Outcome refresh(AppHandle& app, const std::shared_ptr<Shared>& shared, const AccountArgs&) {
  auto r = account_refresh_me(*shared);
  // Comes before the error check because a refused refresh token clears the stored sign-in, which
  // the tray has to show although the command fails.
  app.refresh_tray();
  if (!r) return std::unexpected(reject_text(*shared, r.error()));
  return {};
}

Outcome unlink(AppHandle& app, const std::shared_ptr<Shared>& shared, const AccountArgs& a) {
  const std::string lang = account_lang(*shared);
  auto r = revoke_device(*shared, a.device_id.value_or(""), lang);
  // Refreshed on failure too. revoke_device reads the profile after the revoke, so an error here
  // can also mean that the device was revoked and only the reading failed.
  app.refresh_tray();
  if (!r) return std::unexpected(reject_text(*shared, r.error()));
  return {};
}

// Has no rejection of its own: sign_out_local clears the local state first and ignores the
// server's answer.
Outcome sign_out(AppHandle& app, const std::shared_ptr<Shared>& shared, const AccountArgs&) {
  sign_out_local(*shared);
  app.refresh_tray();
  return {};
}

Outcome google_start(AppHandle& app, const std::shared_ptr<Shared>& shared, const AccountArgs&) {
  const UiLang lang = current_ui_lang(*shared);
  // fetch_add returns the old value, so adding 1 gives the counter's new one: a counter at 4 moves
  // to 5 and the ticket is 5. A later start moves the counter past this ticket.
  const std::uint64_t ticket = shared->google_cancel.fetch_add(1) + 1;
  // Drops a grant kept from an earlier attempt, so that google_replace cannot complete that one
  // after a new sign-in has begun.
  set_pending_google_grant(*shared, std::nullopt);
  if (auto err = google_sign_in(*shared, ticket, lang)) return std::unexpected(reject_command(*err));
  log_line(kLogSignedInGoogle);
  app.refresh_tray();
  return {};
}

// Completes a Google sign-in from the kept grant and its code verifier, passing on the page's
// replace value. With no grant kept, it rejects with the expired text and sends nothing.
Outcome google_replace(AppHandle& app, const std::shared_ptr<Shared>& shared, const AccountArgs& a) {
  const UiLang lang = current_ui_lang(*shared);
  auto kept = pending_google_grant(*shared);
  if (!kept) return std::unexpected(reject_command(CommandError{ui_text(lang, "google_err_expired"), {}, std::nullopt}));
  auto r = google_exchange(*shared, kept->grant, kept->code_verifier, lang == UiLang::Ru ? "ru" : "en", a.replace);
  if (!r) return std::unexpected(reject_command(device_limit_error(*shared, r.error())));
  // Reached only after a successful exchange; a failed one returns above without clearing the
  // grant here.
  set_pending_google_grant(*shared, std::nullopt);
  log_line(kLogSignedInGoogle);
  app.refresh_tray();
  return {};
}

}  // namespace

std::string normalise_email(std::string_view email) { return lower_case(trim_white_space(email)); }

std::string code_digits(std::string_view code) {
  std::string out;
  for (char c : code)
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

// A fault inside the blocking work ends the task, not the pool's thread: whatever was thrown (a
// panic, std::bad_alloc, anything) is recorded like any other fault and the page gets the task's
// description (as a command error where the command's rejections are command errors).
AccountOp as_task(Outcome (*op)(AppHandle&, const std::shared_ptr<Shared>&, const AccountArgs&), bool command_error) {
  return [op, command_error](AppHandle& app, const std::shared_ptr<Shared>& shared, const AccountArgs& a) -> Outcome {
    std::optional<PanicInfo> failed;
    try {
      return op(app, shared, a);
    } catch (...) {
      // Taken inside the handler, while the exception is still the current one.
      failed = caught_fault();
    }
    run_panic_hook(*failed);
    const std::string message = std::string(kAccountTaskFailed) + failed->message;
    if (command_error) return std::unexpected(reject_command(CommandError{message, {}, std::nullopt}));
    return std::unexpected(Json(message));
  };
}

// The flag is true where the handler rejects through reject_command and false where it uses
// reject_text. For sign_out it shapes only the rejection after a fault.
void plug_account_commands(CommandServices& s) {
  s.account["account_send_code"] = as_task(send_code, false);
  s.account["account_verify"] = as_task(verify, true);
  s.account["account_refresh"] = as_task(refresh, false);
  s.account["account_unlink"] = as_task(unlink, false);
  s.account["account_sign_out"] = as_task(sign_out, false);
  s.account["account_google_start"] = as_task(google_start, true);
  s.account["account_google_replace"] = as_task(google_replace, true);
}

}  // namespace talvex
