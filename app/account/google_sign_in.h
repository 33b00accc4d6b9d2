#pragma once
// Sign-in in the desktop's browser: a loopback receiver waits for the maker's site to send the
// browser back with a one-time grant, which is exchanged (with the proof key's verifier) for a
// session. A grant refused for the device limit is kept for a replace.
#include <optional>
#include <string>

#include "app/state/shared.h"
#include "core/account/account_client.h"
#include "core/account/account_records.h"

namespace talvex {

struct PendingGoogleGrant {
  std::string grant;
  std::string code_verifier;
};

// The kept grant of shared.google_pending, copied; none when absent.
std::optional<PendingGoogleGrant> pending_google_grant(const Shared& shared);
void set_pending_google_grant(Shared& shared, std::optional<PendingGoogleGrant> grant);

// The blocking work of one attempt; nothing on success.
std::optional<CommandError> google_sign_in(Shared& shared, std::uint64_t ticket, UiLang lang);
ApiResult<void> google_exchange(Shared& shared, const std::string& grant, const std::string& verifier,
                                std::string_view lang, const std::optional<std::string>& replace);

inline constexpr std::string_view kLogSignedInGoogle = "talvex: signed in (google)";

}  // namespace talvex
