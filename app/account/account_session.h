#pragma once
// The stored sign-in and the access token: a valid token on demand (refreshed with the stored refresh
// token shortly before it runs out), the local sign-out when the server refuses that token, and the
// operations the account commands and the browser sign-in build on.
//
// Lock order: the refresh lock before the token lock, and the refresh lock before the settings lock;
// the token lock and the settings lock are never held together.
#include <optional>
#include <string>
#include <string_view>

#include "app/state/shared.h"
#include "core/account/account_client.h"
#include "core/account/account_records.h"

namespace talvex {

// A token valid for more than 60 s from now; otherwise a refresh. Without a stored session: "auth",
// status 401, and nothing is sent. A refresh refused with 401 "auth" or "revoked" signs out locally.
ApiResult<std::string> access_token(Shared& shared);
// Caches a token for expires_in seconds (at least 60).
void cache_access_token(Shared& shared, std::string token, std::int64_t expires_in);
void drop_access_token(Shared& shared);

// Caches the session's token, stores the sign-in and its profile, saves.
void store_session(Shared& shared, const std::string& email, const Session& session);
ApiResult<void> verify_email_code(Shared& shared, const std::string& email, const std::string& code,
                                  std::string_view lang, const std::optional<std::string>& replace,
                                  const std::optional<Referral>& referral);
// Reads the profile with a valid token (one retry after a forced refresh on 401); caches it and saves
// only while the sign-in it was read for is still the stored one.
ApiResult<Me> account_refresh_me(Shared& shared);
// Clears the stored sign-in and profile, forgets the token, then tells the server (answer ignored).
void sign_out_local(Shared& shared);
ApiResult<Me> revoke_device(Shared& shared, std::string_view device_id, std::string_view lang);

// The message for the user: the server's, or the net_error text of the interface language.
std::string api_error_text(const Shared& shared, const ApiError& e);
// A command error; for the device limit with the account's computers and account page.
CommandError device_limit_error(const Shared& shared, const ApiError& e);
// True when the address is an account page of the site: base, "/", 2-5 of [a-z-], "/account".
bool same_site_prefix(std::string_view base, std::string_view url);

// "ru" or "en" by the interface language in effect.
std::string account_lang(const Shared& shared);

// Bodies of the account threads.
void account_check_loop(AppHandle& app, std::shared_ptr<Shared> shared);
void account_refresh_once(AppHandle& app, std::shared_ptr<Shared> shared);

inline constexpr std::string_view kLogSignedIn = "talvex: signed in";
inline constexpr std::string_view kLogAccountOk = "talvex: account ok";
inline constexpr std::string_view kLogReadyCloud = "talvex: ready (cloud)";
inline constexpr std::chrono::seconds kAccountCheckEvery{600};

}  // namespace talvex
