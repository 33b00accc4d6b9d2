/*
 * Runs one browser sign-in attempt from start to finish on the calling thread. A loopback listener
 * is bound, its port goes into the start URL, and the callback brings either a grant or a reason
 * for failure. The grant and the PKCE verifier are then exchanged for a session, which is stored
 * in the shared state. When the exchange is refused over the device limit, both values are kept
 * there, since a second exchange needs the pair.
 */
#include "app/account/google_sign_in.h"

#include "app/account/account_session.h"
#include "core/account/google_start.h"
#include "core/account/referral.h"
#include "core/log/applog.h"
#include "core/net/loopback_receiver.h"
#include "core/strings/ui_strings.h"

namespace talvex {

std::optional<PendingGoogleGrant> pending_google_grant(const Shared& shared) {
  // The cast is unchecked, so this slot must hold nothing but a PendingGoogleGrant.
  auto kept = std::static_pointer_cast<PendingGoogleGrant>(shared.google_pending.get());
  if (!kept) return std::nullopt;
  return *kept;
}

void set_pending_google_grant(Shared& shared, std::optional<PendingGoogleGrant> grant) {
  // An empty grant stores a null pointer, which pending_google_grant reads back as none.
  shared.google_pending.set(grant ? std::make_shared<PendingGoogleGrant>(std::move(*grant)) : nullptr);
}

ApiResult<void> google_exchange(Shared& shared, const std::string& grant, const std::string& verifier,
                                std::string_view lang, const std::optional<std::string>& replace) {
  const AccountClient client = account_api_client(shared.account_env.hosts.web, shared.account_env.hosts);
  auto r = post_google_exchange(client, grant, verifier, computer_name(), kPlatform, lang, replace);
  if (!r) return std::unexpected(std::move(r.error()));
  // The reply may carry no account; the session is then stored with an empty email.
  const std::string email = r->account ? r->account->email : std::string();
  store_session(shared, email, *r);
  return {};
}

std::optional<CommandError> google_sign_in(Shared& shared, std::uint64_t ticket, UiLang lang) {
  auto text_error = [&](std::string_view key) { return CommandError{ui_text(lang, key), {}, std::nullopt}; };
  const std::string lang_text = lang == UiLang::Ru ? "ru" : "en";

  // Bound before the URL is built, because the URL has to name the port.
  auto listener = bind_loopback();
  if (!listener) return text_error("google_err_failed");
  const PkcePair pkce = pkce_pair();
  const AccountClient client = account_api_client(shared.account_env.hosts.web, shared.account_env.hosts);
  const std::string url = google_start_url(client.base, pkce, listener->port(), kPlatform, computer_name(),
                                           lang_text, installer_ref_path());
  if (shared.account_env.open_browser) shared.account_env.open_browser(url);
  log_line("talvex: google sign-in: browser opened, waiting on 127.0.0.1:" + std::to_string(listener->port()));

  const CallbackOutcome outcome =
      wait_for_callback(*listener, pkce.app_state, shared.account_env.google_wait,
                        lang == UiLang::Ru ? PageLang::ru : PageLang::en, shared.google_cancel, ticket);
  switch (outcome.kind) {
    case CallbackOutcome::Grant: {
      auto r = google_exchange(shared, outcome.text, pkce.code_verifier, lang_text, std::nullopt);
      if (r) return std::nullopt;
      // Both the status and the code must match; any other refusal leaves the kept grant as it
      // was.
      if (r.error().status == 409 && r.error().code == "devices")
        set_pending_google_grant(shared, PendingGoogleGrant{outcome.text, pkce.code_verifier});
      return device_limit_error(shared, r.error());
    }
    case CallbackOutcome::BrowserError: {
      log_line("talvex: google sign-in: server said " + loggable(outcome.text));
      // The key is built from text the callback delivered, so it is looked up first; a reason
      // without its own entry gets the general failure text.
      const std::string key = "google_err_" + outcome.text;
      const UiStrings& table = ui_strings_for(lang);
      if (table.find(key)) return text_error(key);
      return text_error("google_err_failed");
    }
    case CallbackOutcome::TimedOut:
      return text_error("google_err_timeout");
    case CallbackOutcome::Cancelled:
      // An empty error, not nullopt, because nullopt would tell the caller that the sign-in
      // succeeded.
      return CommandError{};
    case CallbackOutcome::Failed:
      break;
  }
  return text_error("google_err_failed");
}

}  // namespace talvex
