/*
 * Exercises the session functions directly, without going through commands: storing a sign-in,
 * handing out and refreshing access tokens, reading the profile, signing out and the repeated
 * account check. The fake API supplies the replies and a manual clock decides when a token counts
 * as old. Several tests hold a reply back and change the sign-in meanwhile, to show that a late
 * result never lands on another account. The settings, the token cache and the requests received
 * by the fake are what they compare afterwards.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <limits>
#include <thread>

#include "app/account/account_commands.h"
#include "app/account/account_session.h"
#include "core/log/applog.h"
#include "tests/support/command_fixture.h"
#include "tests/support/fake_account_api.h"
#include "tests/support/log_lines.h"

namespace talvex {
namespace {

using namespace std::chrono_literals;
using test::FakeAccountApi;
using test::AccountReply;

constexpr const char* kRefresh = "/api/account/refresh";
constexpr const char* kMe = "/api/account/me";
constexpr const char* kLogout = "/api/account/logout";

// The refresh token "rt-0" differs from those the fake issues, so a rotation is visible in the
// stored settings. Passing std::nullopt gives a session without a profile, which is not the same
// as leaving the argument out.
Session session(std::string access, std::int64_t expires_in, std::optional<Me> me = Me{"ann@example.com", {}, {}, 2}) {
  return Session{std::move(access), expires_in, "rt-0", "d1", std::move(me)};
}

class AccountSession : public test::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    shared->account_env.hosts = api.hosts();
    shared->account_env.clock = &tokens_clock;
  }
  // Looks into the cache without judging the expiry and without sending anything, unlike
  // access_token, which may refresh. An empty result means that no token is cached.
  std::optional<std::string> cached_token() {
    return shared->token_cache.token.with([](const auto& t) -> std::optional<std::string> {
      if (!t) return std::nullopt;
      return t->first;
    });
  }
  std::size_t refreshes() { return api.requests_to(kRefresh).size(); }

  FakeAccountApi api;
  ManualClock tokens_clock;
};

// With a lifetime of 3600 s, 61 s are left after 3539 s and the cached token is still served. One
// second later exactly 60 s are left, and that already calls for a refresh.
TEST_F(AccountSession, TokenIsServedUntilSixtySecondsBeforeItsExpiry) {
  store_session(*shared, "ann@example.com", session("at-first", 3600));
  tokens_clock.advance(3539s);
  EXPECT_EQ(access_token(*shared).value_or(""), "at-first");
  EXPECT_EQ(refreshes(), 0u);
  tokens_clock.advance(1s);  // expiry is now exactly now + 60 s
  auto t = access_token(*shared);
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(*t, "at-1");
  EXPECT_EQ(refreshes(), 1u);
  // The rotated refresh token is stored and saved.
  EXPECT_EQ(stored_settings().account->refresh_token, "rt-1");
  // The refresh was sent with the token stored at sign-in; the rotated one takes its place only
  // after the reply.
  EXPECT_EQ(api.requests_to(kRefresh)[0].body, R"({"refresh_token":"rt-0"})");
}

TEST_F(AccountSession, ShortLivedTokensAreNeverServedFromTheCache) {
  store_session(*shared, "ann@example.com", session("at-0", 3600));
  // No lifetime here exceeds the 60 s margin, so each token counts as expired from the start; 60
  // is the edge itself.
  for (std::int64_t life : {0, -5, 1, 60}) {
    cache_access_token(*shared, "short", life);
    const auto before = refreshes();
    // The fallback "short" makes a failed refresh fail this check as well, not just a token served
    // from the cache.
    EXPECT_NE(access_token(*shared).value_or("short"), "short") << life;
    EXPECT_EQ(refreshes(), before + 1) << life;
  }
}

// A lifetime far beyond any real one is capped, not carried into an expiry that overflows.
TEST_F(AccountSession, HugeLifetimesAreCapped) {
  store_session(*shared, "ann@example.com", session("at-0", 3600));
  // The first value is just too large for nanoseconds in a signed 64-bit number, which end near
  // 9.22 billion seconds. Without a cap the expiry could wrap into the past and the token would be
  // refreshed at once.
  for (std::int64_t life : {std::int64_t{9'300'000'000}, std::numeric_limits<std::int64_t>::max()}) {
    cache_access_token(*shared, "long", life);
    // The cap has to lie more than 30 days and a minute ahead, since the token must still be
    // served now.
    tokens_clock.advance(24h * 30);
    EXPECT_EQ(access_token(*shared).value_or(""), "long") << life;
  }
  EXPECT_EQ(refreshes(), 0u);
}

TEST_F(AccountSession, ConcurrentCallersShareOneRefresh) {
  // Only the settings are written and no token is cached, so both callers need a refresh.
  shared->settings.with([](Settings& s) { s.account = AccountSettings{"ann@example.com", "rt-0", "d1"}; });
  // The 300 ms delay gives the second caller time to arrive while the first one's refresh is still
  // running; it then takes that result and sends no request of its own.
  api.script(kRefresh, {{200, R"({"access_token":"at-shared","expires_in":3600,"refresh_token":"rt-9"})", 300ms}});
  auto a = std::async(std::launch::async, [&] { return access_token(*shared); });
  auto b = std::async(std::launch::async, [&] { return access_token(*shared); });
  auto ta = a.get(), tb = b.get();
  ASSERT_TRUE(ta && tb);
  EXPECT_EQ(*ta, "at-shared");
  EXPECT_EQ(*tb, "at-shared");
  EXPECT_EQ(refreshes(), 1u);
}

// Without a session the error is made locally, with the code and status of a refused sign-in but
// no message, and no request goes out. The single check also leaves the tray alone.
TEST_F(AccountSession, NoSessionSendsNothing) {
  auto t = access_token(*shared);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().code, "auth");
  EXPECT_EQ(t.error().status, 401);
  EXPECT_TRUE(t.error().message.empty());
  EXPECT_FALSE(account_refresh_me(*shared));
  EXPECT_FALSE(revoke_device(*shared, "d2", "en"));
  account_refresh_once(app, shared);
  EXPECT_EQ(app.tray_refreshes(), 0);
  EXPECT_TRUE(api.requests().empty());
}

TEST_F(AccountSession, RefusedRefreshSignsOutOnlyForAuthAndRevoked) {
  struct Case {
    int status;
    const char* body;
    bool signs_out;
  };
  // Status and code must both match: a 401 with "expired", or "revoked" under a 403, leaves the
  // session in place. The 200 reply lacks required members, so it counts as a failed refresh but
  // not as a refusal.
  const Case cases[] = {
      {401, R"({"error":"auth"})", true},       {401, R"({"error":"revoked"})", true},
      {401, R"({"error":"expired"})", false},   {403, R"({"error":"revoked"})", false},
      {500, R"({"error":"auth"})", false},      {200, R"({"access_token":"a"})", false},
  };
  for (const auto& c : cases) {
    shared->settings.with([](Settings& s) {
      s.account = AccountSettings{"ann@example.com", "rt-0", "d1"};
      s.me = Me{};
      s.me_checked = 1234;
      save_settings(s);
    });
    // A lifetime of 30 s is under the 60 s margin, so this token forces a refresh and yet stays in
    // the cache, where the check below can find it.
    cache_access_token(*shared, "old", 30);
    api.script(kRefresh, {{c.status, c.body}});
    EXPECT_FALSE(access_token(*shared)) << c.body;
    const Settings s = stored_settings();
    EXPECT_EQ(!s.account, c.signs_out) << c.status << c.body;
    EXPECT_EQ(!s.me, c.signs_out) << c.status << c.body;
    EXPECT_EQ(s.me_checked, 1234) << c.status << c.body;
    EXPECT_EQ(cached_token(), "old") << c.body;
  }
  // A session the server has refused is only cleared locally; no logout is sent for it.
  EXPECT_TRUE(api.requests_to(kLogout).empty());
}

// Sign-out waits for a refresh under way: the token that refresh brings is not left cached, and the
// refresh token it rotated in is the one the server is told to forget.
TEST_F(AccountSession, SignOutDuringASlowRefresh) {
  shared->settings.with([](Settings& s) { s.account = AccountSettings{"ann@example.com", "rt-0", "d1"}; });
  api.script(kRefresh, {{200, R"({"access_token":"at-late","expires_in":3600,"refresh_token":"rt-rotated"})", 700ms}});
  auto pending = std::async(std::launch::async, [&] { return access_token(*shared); });
  // Waiting for the request to arrive makes sure that the sign-out meets a refresh under way and
  // does not run ahead of it.
  ASSERT_TRUE(test::wait_until([&] { return refreshes() == 1; }, 30s));
  sign_out_local(*shared);
  // The caller that was waiting still gets its token, although the sign-out then removes it from
  // the cache.
  EXPECT_TRUE(pending.get());
  EXPECT_FALSE(cached_token());
  EXPECT_FALSE(stored_settings().account);
  const auto logout = api.requests_to(kLogout);
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(logout[0].body, R"({"refresh_token":"rt-rotated"})");
}

// A sign-in while a refresh of the previous account is under way: the refresh ends first, and
// nothing of the old account (its rotated refresh token, its access token) lands on the new one.
TEST_F(AccountSession, NewSignInDuringASlowRefresh) {
  shared->settings.with([](Settings& s) { s.account = AccountSettings{"ann@example.com", "rt-0", "d1"}; });
  api.script(kRefresh, {{200, R"({"access_token":"at-ann","expires_in":3600,"refresh_token":"rt-ann"})", 700ms}});
  auto pending = std::async(std::launch::async, [&] { return access_token(*shared); });
  ASSERT_TRUE(test::wait_until([&] { return refreshes() == 1; }, 30s));
  store_session(*shared, "bob@example.com", Session{"at-bob", 3600, "rt-bob", "d2", std::nullopt});
  // The caller asked while Ann was signed in and receives her token, but that token must not
  // remain in the cache for Bob.
  EXPECT_EQ(pending.get().value_or(""), "at-ann");
  const Settings s = stored_settings();
  ASSERT_TRUE(s.account);
  EXPECT_EQ(s.account->email, "bob@example.com");
  EXPECT_EQ(s.account->refresh_token, "rt-bob");
  EXPECT_EQ(s.account->device_id, "d2");
  EXPECT_EQ(cached_token(), "at-bob");
  EXPECT_EQ(access_token(*shared).value_or(""), "at-bob");
  // Still one refresh: Bob's token is served from the cache.
  EXPECT_EQ(refreshes(), 1u);
}

// A profile read that was on the network while the sign-in changed is stored only when its own
// sign-in is still the stored one; a refresh that rotates the token keeps the sign-in the same.
TEST_F(AccountSession, ProfileReadLandsOnlyOnItsOwnSignIn) {
  const Me bob_me{"bob@example.com", {"2026-12", 1.0, 7200}, {}, 3};
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    std::optional<std::string> want_account;  // e-mail
    std::optional<std::string> want_me;       // e-mail of the stored profile
    std::uint32_t want_max_devices;
    // 10 means the profile landed after both 5 s steps, 5 is the moment Bob signed in between
    // them, and 0 means the time of Ann's sign-in was left untouched.
    std::int64_t want_checked;  // seconds after the first sign-in
  };
  const Case cases[] = {
      {"refresh rotates the token",
       [&] {
         // Ann's token is far from its expiry, so it has to be dropped before access_token will
         // refresh and rotate the refresh token.
         drop_access_token(*shared);
         ASSERT_TRUE(access_token(*shared));
       },
       "ann@example.com", "ann@example.com", 2, 10},
      {"sign-out", [&] { sign_out_local(*shared); }, std::nullopt, std::nullopt, 0, 0},
      {"refused refresh signs out",
       [&] {
         api.script(kRefresh, {{401, R"({"error":"revoked"})"}});
         drop_access_token(*shared);
         ASSERT_FALSE(access_token(*shared));
       },
       std::nullopt, std::nullopt, 0, 0},
      {"sign-out, then bob",
       [&] {
         sign_out_local(*shared);
         store_session(*shared, "bob@example.com", Session{"at-bob", 3600, "rt-bob", "d2", bob_me});
       },
       "bob@example.com", "bob@example.com", 3, 5},
      {"bob over ann",
       [&] { store_session(*shared, "bob@example.com", Session{"at-bob", 3600, "rt-bob", "d2", bob_me}); },
       "bob@example.com", "bob@example.com", 3, 5},
      {"sign-out, then bob without a profile",
       [&] {
         sign_out_local(*shared);
         store_session(*shared, "bob@example.com", Session{"at-bob", 3600, "rt-bob", "d2", std::nullopt});
       },
       "bob@example.com", std::nullopt, 0, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case begins with a new sign-in that replaces whatever the case before it left behind.
    store_session(*shared, "ann@example.com", session("at-ann", 3600));
    // The clock runs on from case to case, so the times are compared with this value and not with
    // fixed numbers.
    const std::int64_t signed_in = stored_settings().me_checked;
    std::promise<void> reply;
    api.script(kMe, {{200, api.me_json, 0ms, reply.get_future().share()}});
    const auto reads = api.requests_to(kMe).size();
    auto read = std::async(std::launch::async, [&] { return account_refresh_me(*shared); });
    // From here on the profile read is held open by the fake, so everything up to
    // reply.set_value() happens while it is on the network.
    ASSERT_TRUE(test::wait_until([&] { return api.requests_to(kMe).size() == reads + 1; }, 30s));
    tokens_clock.advance(5s);
    c.meanwhile();
    tokens_clock.advance(5s);
    reply.set_value();
    // The read itself succeeds in all cases; what differs is whether its result is stored.
    ASSERT_TRUE(read.get());

    const Settings s = stored_settings();
    EXPECT_EQ(s.account ? std::optional(s.account->email) : std::nullopt, c.want_account);
    EXPECT_EQ(s.me ? std::optional(s.me->email) : std::nullopt, c.want_me);
    if (s.me) {
      EXPECT_EQ(s.me->max_devices, c.want_max_devices);
    }
    EXPECT_EQ(s.me_checked, signed_in + c.want_checked);
    if (c.want_account == "bob@example.com") {
      EXPECT_EQ(s.account->refresh_token, "rt-bob");
      EXPECT_EQ(cached_token(), "at-bob");
    } else if (c.want_account) {
      // The rotated refresh token must survive the late profile: storing it must not bring back
      // the token that was valid when the read began.
      EXPECT_EQ(s.account->refresh_token, api.last_refresh_token());
    } else {
      // Nothing of the signed-out account stays on disk.
      const std::string text = read_file(settings_path()).value_or("unread");
      // The search covers the raw text of the file, so leftovers in unexpected members are found
      // too. "unread" is in the list so that a file that cannot be read fails the test.
      for (const char* left : {"ann@", "max_devices", "\"d1\"", "unread"}) EXPECT_EQ(text.find(left), std::string::npos) << text;
    }
  }
}

// No account is stored, so there is no refresh token for the server to forget, but the profile and
// the cached token are cleared all the same.
TEST_F(AccountSession, SignOutWithoutSessionClearsTheProfileAndSendsNothing) {
  shared->settings.with([](Settings& s) { s.me = Me{"x@y.z", {}, {}, 1}; });
  cache_access_token(*shared, "stale", 3600);
  sign_out_local(*shared);
  EXPECT_FALSE(stored_settings().me);
  EXPECT_FALSE(cached_token());
  EXPECT_TRUE(api.requests().empty());
}

TEST_F(AccountSession, ProfileReadRetriesOnceAfterAForcedRefresh) {
  store_session(*shared, "ann@example.com", session("at-stale", 3600));
  // By its own expiry the token has most of an hour left, so only the 401 can trigger the refresh.
  // The expected order is read, refresh, read with the new token.
  api.script(kMe, {{401, R"({"error":"auth"})"}, {200, api.me_json}});
  tokens_clock.advance(10s);
  auto me = account_refresh_me(*shared);
  ASSERT_TRUE(me) << me.error().message;
  const auto seen = api.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].authorization, "Bearer at-stale");
  EXPECT_EQ(seen[1].path, kRefresh);
  EXPECT_EQ(seen[2].authorization, "Bearer at-1");
  const Settings s = stored_settings();
  EXPECT_EQ(s.me->devices.size(), 1u);
  // The manual clock starts at 1'700'000'000 and was moved on by 10 s.
  EXPECT_EQ(s.me_checked, 1'700'000'010);

  // A second 401 is passed on: no third try.
  api.script(kMe, {{401, R"({"error":"auth","message":"no"})"}, {401, R"({"error":"auth","message":"no"})"}});
  auto refused = account_refresh_me(*shared);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 401);
  // Two reads from the first call and two from the second.
  EXPECT_EQ(api.requests_to(kMe).size(), 4u);
}

TEST_F(AccountSession, StoreSessionWithoutProfileDropsTheCachedOne) {
  shared->settings.with([](Settings& s) { s.me = Me{"old@example.com", {}, {}, 1}; });
  store_session(*shared, "new@example.com", session("at", 3600, std::nullopt));
  const Settings s = stored_settings();
  EXPECT_EQ(s.account->email, "new@example.com");
  EXPECT_EQ(s.account->device_id, "d1");
  EXPECT_FALSE(s.me);
  // The time of the check is set even when the session brought no profile.
  EXPECT_EQ(s.me_checked, 1'700'000'000);
  EXPECT_EQ(cached_token(), "at");
}

TEST_F(AccountSession, DeviceLimitError) {
  const std::string base = api.base();
  const std::vector<Device> devices{{"d1", "box", "linux", "2026-12-01T10:00:00Z", true}};
  struct Case {
    std::string message;
    std::optional<std::string> url;
    std::string want_message;
    std::string want_url;
  };
  // The address is cut from the end of the message with the blanks and colon before it, unless
  // nothing would remain, as in the second row. An address is used only if it is this site, one
  // lower-case language part and "account"; "e" is too short for that part and "abcdef" too long.
  // Anything else is replaced by the page for the interface language.
  const Case cases[] = {
      {"Too many computers:  " + base + "/pt-br/account", base + "/pt-br/account", "Too many computers",
       base + "/pt-br/account"},
      {base + "/ru/account", base + "/ru/account", base + "/ru/account", base + "/ru/account"},
      {"Limit reached " + base + "/en/account/", base + "/en/account/",
       "Limit reached", base + "/en/account"},
      {"Limit", base + "/EN/account", "Limit", base + "/en/account"},
      {"Limit", base + "/e/account", "Limit", base + "/en/account"},
      {"Limit", base + "/abcdef/account", "Limit", base + "/en/account"},
      {"Limit", base + "/en/x/account", "Limit", base + "/en/account"},
      {"Limit: https://other.test/en/account", "https://other.test/en/account", "Limit", base + "/en/account"},
      {"", std::nullopt, "Can't reach the server. Check your internet connection and try again.", base + "/en/account"},
      // Unicode white space counts like blanks: a no-break space before the address, an ideographic
      // space after it.
      {"Too many computers:\u00A0" + base + "/en/account\u3000", base + "/en/account", "Too many computers",
       base + "/en/account"},
      {"Limit \u2003:" + base + "/en/account", base + "/en/account", "Limit", base + "/en/account"},
      // An empty address is still an address sent: the trailing colon goes.
      {"Limit reached: ", "", "Limit reached", base + "/en/account"},
      {"Limit\u00A0", std::nullopt, "Limit\u00A0", base + "/en/account"},
  };
  shared->settings.with([](Settings& s) { s.ui_lang = UiLang::En; });
  for (const auto& c : cases) {
    ApiError e{"devices", c.message, devices, c.url, 409};
    const CommandError ce = device_limit_error(*shared, e);
    EXPECT_EQ(ce.message, c.want_message) << c.message;
    EXPECT_EQ(ce.account_url, c.want_url) << c.message;
    EXPECT_EQ(ce.devices, devices);
  }
  shared->settings.with([](Settings& s) { s.ui_lang = UiLang::Ru; });
  EXPECT_EQ(device_limit_error(*shared, ApiError{"devices", "", {}, std::nullopt, 409}).account_url, base + "/ru/account");
  // For codes other than "devices" the list and the address are dropped even when the reply had
  // them, and the status of 409 makes no difference.
  const CommandError plain = device_limit_error(*shared, ApiError{"other", "Nope", devices, base + "/ru/account", 409});
  EXPECT_EQ(plain, (CommandError{"Nope", {}, std::nullopt}));
  // A network fault's message is meant for the log, so the user sees the connection text of the
  // interface language in its place.
  EXPECT_EQ(device_limit_error(*shared, ApiError{"network", "resolve failed", {}, std::nullopt, 0}).message,
            "Нет связи с сервером. Проверьте интернет и попробуйте ещё раз.");
}

// The check runs at once, then after each wait, until the session is gone.
TEST_F(AccountSession, CheckLoopEndsAfterALocalSignOut) {
  store_session(*shared, "ann@example.com", session("at-0", 3600));
  shared->settings.with([](Settings& s) { s.engine = Engine::Cloud; });
  // The first check succeeds. The second meets a 401, the refresh it forces is refused as revoked,
  // and that signs the user out. The loop runs on this thread and returns only because the session
  // is gone.
  api.script(kMe, {{200, api.me_json}, {401, R"({"error":"auth"})"}});
  api.script(kRefresh, {{401, R"({"error":"revoked"})"}});
  const auto ok_before = test::log_count(kLogAccountOk);
  const auto ready_before = test::log_count(kLogReadyCloud);
  const auto failed_before = test::log_count("talvex: account check failed: revoked 401");
  account_check_loop(app, shared);
  EXPECT_EQ(test::log_count(kLogAccountOk), ok_before + 1);
  EXPECT_EQ(test::log_count(kLogReadyCloud), ready_before + 1);
  // The logged failure is that of the refresh, "revoked", and not the "auth" of the profile read
  // that led to it.
  EXPECT_EQ(test::log_count("talvex: account check failed: revoked 401"), failed_before + 1);
  EXPECT_EQ(app.tray_refreshes(), 2);
  EXPECT_FALSE(stored_settings().account);
}

TEST_F(AccountSession, TokensAndBodiesNeverReachTheLog) {
  store_session(*shared, "ann@example.com", session("at-secret-0", 3600));
  // Passing the expiry makes the next read refresh first, so tokens of both kinds travel before
  // the log is searched.
  tokens_clock.advance(3600s);
  ASSERT_TRUE(account_refresh_me(*shared));
  ASSERT_TRUE(revoke_device(*shared, "d1", "en"));
  // The server's message quotes a token on purpose: the log may carry the error's code and status,
  // but not its text.
  api.script(kRefresh, {{401, R"({"error":"auth","message":"token rt-1 is bad"})"}});
  tokens_clock.advance(3600s);
  account_refresh_once(app, shared);
  for (const auto& line : applog_snapshot()) {
    for (const char* secret : {"at-", "rt-", "refresh_token", "access_token", "Bearer"})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
  EXPECT_TRUE(test::log_has("talvex: account refresh failed: auth 401"));
}

// A slash after the site makes no difference. The language part is accepted with 2 and with 5
// characters and refused with 1 and 6. The site name must end where the path begins, so a longer
// host that merely starts the same way does not match, and nothing may follow "account".
TEST(AccountSameSite, Prefix) {
  EXPECT_TRUE(same_site_prefix("https://s.test/", "https://s.test/pt-br/account"));
  EXPECT_TRUE(same_site_prefix("https://s.test", "https://s.test/ru/account"));
  for (const char* bad : {"https://s.test/ru/account/", "https://s.test/RU/account", "https://s.test/r/account",
                          "https://s.test/abcdef/account", "https://s.test/en/x/account", "https://t.test/en/account",
                          "https://s.test.evil/en/account", "https://s.test/en/accounts"})
    EXPECT_FALSE(same_site_prefix("https://s.test", bad)) << bad;
}

}  // namespace
}  // namespace talvex
