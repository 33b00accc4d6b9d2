#include "app/account/account_session.h"

#include <algorithm>
#include <mutex>

#include "app/status/status.h"
#include "core/account/account_page.h"
#include "core/log/applog.h"
#include "core/net/loopback_receiver.h"
#include "core/runtime/utf8.h"
#include "core/settings/settings.h"
#include "core/strings/ui_strings.h"

namespace talvex {
namespace {

constexpr std::chrono::seconds kTokenMargin{60};

AccountClient client_for(const Shared& shared) {
  return account_api_client(shared.account_env.hosts.web, shared.account_env.hosts);
}

Instant now(const Shared& shared) { return shared.account_env.clock->now(); }

std::int64_t unix_now(const Shared& shared) {
  return static_cast<std::int64_t>(shared.account_env.clock->unix_seconds());
}

// The part of access_token that runs under the refresh lock.
ApiResult<std::string> access_token_locked(Shared& shared) {
  const Instant t = now(shared);
  auto cached = shared.token_cache.token.with([&](const auto& tok) -> std::optional<std::string> {
    if (tok && tok->second > t + kTokenMargin) return tok->first;
    return std::nullopt;
  });
  if (cached) return *cached;

  auto refresh = shared.settings.with([](const Settings& s) -> std::optional<std::string> {
    if (!s.account) return std::nullopt;
    return s.account->refresh_token;
  });
  if (!refresh) return std::unexpected(ApiError{"auth", "", {}, std::nullopt, 401});

  auto r = post_refresh(client_for(shared), *refresh);
  if (!r) {
    const ApiError& e = r.error();
    if (e.status == 401 && (e.code == "auth" || e.code == "revoked")) {
      ++shared.token_cache.sign_in;
      shared.settings.with([](Settings& s) {
        s.account.reset();
        s.me.reset();
        save_settings(s);
      });
    }
    return std::unexpected(std::move(r.error()));
  }
  shared.settings.with([&](Settings& s) {
    if (s.account) s.account->refresh_token = r->refresh_token;
    save_settings(s);
  });
  cache_access_token(shared, r->access_token, r->expires_in);
  return r->access_token;
}

// A token with the sign-in it belongs to, both taken under one hold of the refresh lock.
struct SignInToken {
  std::string token;
  std::uint64_t sign_in = 0;
};

ApiResult<SignInToken> sign_in_token(Shared& shared) {
  std::lock_guard refresh_lock(shared.token_cache.refresh_mu);
  auto token = access_token_locked(shared);
  if (!token) return std::unexpected(std::move(token.error()));
  return SignInToken{std::move(*token), shared.token_cache.sign_in};
}

// A profile read over the network is stored only while the sign-in it was read for is still the
// stored one: after a sign-out, or another account's sign-in, it would put the wrong e-mail and
// computers on disk. Every sign-in and sign-out goes through the refresh lock, so the check holds
// until the settings are saved.
void store_profile(Shared& shared, std::uint64_t sign_in, const Me& me) {
  const std::int64_t checked = unix_now(shared);
  std::lock_guard refresh_lock(shared.token_cache.refresh_mu);
  if (shared.token_cache.sign_in != sign_in) return;
  shared.settings.with([&](Settings& s) {
    s.me = clone_me(me);
    s.me_checked = checked;
    save_settings(s);
  });
}

}  // namespace

std::string account_lang(const Shared& shared) { return current_ui_lang(shared) == UiLang::Ru ? "ru" : "en"; }

ApiResult<std::string> access_token(Shared& shared) {
  std::lock_guard refresh_lock(shared.token_cache.refresh_mu);
  return access_token_locked(shared);
}

void cache_access_token(Shared& shared, std::string token, std::int64_t expires_in) {
  // A server's lifetime is capped so the expiry instant cannot overflow; a year is far beyond any
  // real token's life.
  constexpr std::int64_t kLongestLife = 366LL * 24 * 3600;
  const auto life = expires_in >= 61 ? std::chrono::seconds(std::min(expires_in, kLongestLife)) : kTokenMargin;
  const Instant expiry = now(shared) + life;
  shared.token_cache.token.set(std::make_pair(std::move(token), expiry));
}

void drop_access_token(Shared& shared) {
  shared.token_cache.token.with([](auto& tok) {
    if (tok) tok->first.clear();
    tok.reset();
  });
}

void store_session(Shared& shared, const std::string& email, const Session& session) {
  // Behind the refresh lock a refresh of the previous session has finished, so its rotated refresh
  // token and its access token cannot land on top of this new sign-in.
  std::lock_guard refresh_lock(shared.token_cache.refresh_mu);
  ++shared.token_cache.sign_in;
  cache_access_token(shared, session.access_token, session.expires_in);
  const std::int64_t checked = unix_now(shared);
  shared.settings.with([&](Settings& s) {
    s.account = AccountSettings{email, session.refresh_token, session.device_id};
    s.me = session.account;
    s.me_checked = checked;
    save_settings(s);
  });
}

ApiResult<void> verify_email_code(Shared& shared, const std::string& email, const std::string& code,
                                  std::string_view lang, const std::optional<std::string>& replace,
                                  const std::optional<Referral>& referral) {
  auto r = post_login_verify(client_for(shared), email, code, computer_name(), kPlatform, lang, replace, referral);
  if (!r) return std::unexpected(std::move(r.error()));
  store_session(shared, email, *r);
  return {};
}

ApiResult<Me> account_refresh_me(Shared& shared) {
  auto token = sign_in_token(shared);
  if (!token) return std::unexpected(std::move(token.error()));
  const AccountClient client = client_for(shared);
  auto me = get_me(client, token->token);
  if (!me && me.error().status == 401) {
    drop_access_token(shared);
    token = sign_in_token(shared);
    if (!token) return std::unexpected(std::move(token.error()));
    me = get_me(client, token->token);
  }
  if (!me) return std::unexpected(std::move(me.error()));
  store_profile(shared, token->sign_in, *me);
  return me;
}

void sign_out_local(Shared& shared) {
  std::optional<std::string> refresh;
  {
    // Behind the refresh lock a refresh in flight has finished: its rotated token is the stored one
    // (so that is the one revoked) and its access token is cached (so it is dropped below).
    std::lock_guard refresh_lock(shared.token_cache.refresh_mu);
    ++shared.token_cache.sign_in;
    refresh = shared.settings.with([](Settings& s) {
      std::optional<std::string> token;
      if (s.account) token = s.account->refresh_token;
      s.account.reset();
      s.me.reset();
      save_settings(s);
      return token;
    });
    drop_access_token(shared);
  }
  if (refresh) (void)post_logout(client_for(shared), *refresh);
}

ApiResult<Me> revoke_device(Shared& shared, std::string_view device_id, std::string_view lang) {
  auto token = access_token(shared);
  if (!token) return std::unexpected(std::move(token.error()));
  auto r = post_devices_revoke(client_for(shared), *token, device_id, lang);
  if (!r) return std::unexpected(std::move(r.error()));
  return account_refresh_me(shared);
}

std::string api_error_text(const Shared& shared, const ApiError& e) {
  if (e.status != 0 && !e.message.empty()) return e.message;
  return ui_text(current_ui_lang(shared), "net_error");
}

bool same_site_prefix(std::string_view base, std::string_view url) { return is_account_page_url(base, url); }

namespace {
// Drops trailing Unicode white space (a no-break space included), one encoded character at a time.
std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const std::string_view last = s.substr(start);
    if (!utf8_valid(last)) return s;
    const std::u32string c = utf8_decode(last);
    if (c.size() != 1 || !is_white_space(c[0])) return s;
    s.remove_suffix(last.size());
  }
  return s;
}
}  // namespace

CommandError device_limit_error(const Shared& shared, const ApiError& e) {
  if (e.status != 409 || e.code != "devices") return CommandError{api_error_text(shared, e), {}, std::nullopt};
  std::string base = shared.account_env.hosts.web;
  while (!base.empty() && base.back() == '/') base.pop_back();
  CommandError out;
  out.account_url = e.account_url && same_site_prefix(base, *e.account_url)
                        ? *e.account_url
                        : account_page_url(base, current_ui_lang(shared));
  out.devices = e.devices;
  std::string message = api_error_text(shared, e);
  if (e.account_url) {
    std::string_view m = trim_end(message);
    if (m.ends_with(*e.account_url)) {
      std::string_view rest = m.substr(0, m.size() - e.account_url->size());
      if (!trim_end(rest).empty()) {
        rest = trim_end(rest);
        while (!rest.empty() && rest.back() == ':') rest.remove_suffix(1);
        message = std::string(trim_end(rest));
      }
    }
  }
  out.message = std::move(message);
  return out;
}

void account_check_loop(AppHandle& app, std::shared_ptr<Shared> shared) {
  for (;;) {
    auto r = account_refresh_me(*shared);
    if (!r)
      log_line("talvex: account check failed: " + loggable(r.error().code) + " " + std::to_string(r.error().status));
    else
      log_line(kLogAccountOk);
    app.refresh_tray();
    const bool ready_cloud = shared->settings.with(
        [](const Settings& s) { return s.account.has_value() && s.me.has_value() && s.engine == Engine::Cloud; });
    if (ready_cloud) log_line(kLogReadyCloud);
    shared->account_env.clock->sleep_for(kAccountCheckEvery);
    if (!shared->settings.with([](const Settings& s) { return s.account.has_value(); })) return;
  }
}

void account_refresh_once(AppHandle& app, std::shared_ptr<Shared> shared) {
  if (!shared->settings.with([](const Settings& s) { return s.account.has_value(); })) return;
  auto r = account_refresh_me(*shared);
  if (!r)
    log_line("talvex: account refresh failed: " + loggable(r.error().code) + " " + std::to_string(r.error().status));
  app.refresh_tray();
}

}  // namespace talvex
