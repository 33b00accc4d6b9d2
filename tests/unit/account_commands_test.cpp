/*
 * Runs the account commands by name, the way a page does, against a fake account API, and checks
 * the answers along with the request bodies, stored settings, log lines and tray refreshes they
 * leave behind. The first fixture points the shared account environment at the fake and records
 * the address a browser would open. A browser sign-in is answered only once its wait ends, so
 * those tests start it on a second thread, wait for the address, then play the browser over a
 * loopback socket. A second fixture swaps the operations for ones that throw, to see how faults
 * are answered.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <map>
#include <new>
#include <stdexcept>

#include "app/account/account_commands.h"
#include "app/account/account_session.h"
#include "app/account/google_sign_in.h"
#include "app/status/status.h"
#include "core/account/account_client.h"
#include "core/net/loopback_receiver.h"
#include "core/runtime/panic.h"
#include "core/strings/ui_strings.h"
#include "tests/support/command_fixture.h"
#include "tests/support/fake_account_api.h"
#include "tests/support/log_lines.h"

namespace talvex {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::FakeAccountApi;

constexpr const char* kVerify = "/api/account/login/verify";
constexpr const char* kExchange = "/api/account/google/exchange";

// The opened addresses are shared between threads: a start command running on its own thread
// pushes them through open_browser while the test thread polls for them, so both sides take
// opened_mu.
class AccountCommands : public test::CommandFixture {
 protected:
  // The base set-up goes first and the account environment is filled in afterwards, so these
  // values are the ones in force when a test issues its first command.
  void SetUp() override {
    CommandFixture::SetUp();
    shared->account_env.hosts = api.hosts();
    shared->account_env.clock = &tokens_clock;
    // This wait is real time and does not follow tokens_clock. A minute leaves a slow machine
    // enough room to play the browser; the test of the timeout shortens it itself.
    shared->account_env.google_wait = 60s;
    shared->account_env.open_browser = [this](const std::string& uri) {
      std::lock_guard lock(opened_mu);
      opened.push_back(uri);
    };
  }
  CommandServices make_services() override {
    CommandServices s;
    plug_account_commands(s);
    return s;
  }
  // The language matters twice: it picks the text of local errors, and it goes out as the "lang"
  // value in requests.
  void set_lang(UiLang lang) {
    shared->settings.with([&](Settings& s) { s.ui_lang = lang; });
  }
  // A body that does not parse comes back as a default Json, so the comparison with the expected
  // member fails instead of the helper throwing.
  Json body_of(const test::AccountRequest& r) { return parse_json_strict(r.body).value_or(Json()); }

  // The address the fake browser was sent to, once there is one.
  std::string wait_for_browser(std::size_t count) {
    // The count covers all addresses since the test began, not just new ones, and must be at least
    // 1 because the result is element count - 1. A caller waiting for the next address therefore
    // passes the old size plus one. When the wait runs out, the expectation fails and an empty
    // string is returned, so nothing is read past the end.
    EXPECT_TRUE(test::wait_until([&] {
      std::lock_guard lock(opened_mu);
      return opened.size() >= count;
    }, 60s));
    std::lock_guard lock(opened_mu);
    return opened.size() >= count ? opened[count - 1] : std::string();
  }

  FakeAccountApi api;
  ManualClock tokens_clock;
  std::mutex opened_mu;
  std::vector<std::string> opened;
};

std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> out;
  // Without a '?' find gives npos, and npos + 1 wraps to 0, so the whole string is then read as a
  // query.
  std::string_view q = std::string_view(url).substr(url.find('?') + 1);
  while (!q.empty()) {
    auto amp = q.find('&');
    auto piece = q.substr(0, amp);
    auto eq = piece.find('=');
    out[std::string(piece.substr(0, eq))] = loopback::percent_decode(piece.substr(eq + 1));
    // The last piece has to leave the loop here: amp + 1 would wrap to 0, remove nothing, and the
    // same piece would be read for ever.
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

// The browser coming back to the receiver; the receiver's answer.
std::string browser_callback(const std::string& port, const std::string& query) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is the text taken from the start address. If no browser was opened it is empty, and
  // std::stoi throws, which ends the test as a failure.
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
  std::string out;
  // When nothing listens on the port the connect fails and the result stays empty, which the
  // callers see as a missing answer.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // The query goes out exactly as given, so its values must already be fit for a URL. The blank
    // line at the end closes the request head.
    const std::string req = "GET /callback?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    // Reads until the other side closes or an error occurs, so the receiver has to close the
    // connection after its answer; otherwise this call would block.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST_F(AccountCommands, SendCodeNormalisesTheAddress) {
  set_lang(UiLang::Ru);
  EXPECT_EQ(ok("account_send_code", R"({"email":"  Ann.O@Example.COM \u00a0"})"), Json(nullptr));
  const auto seen = api.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"email":"ann.o@example.com","lang":"ru"})");
  EXPECT_EQ(app.tray_refreshes(), 0);
  EXPECT_FALSE(shared->settings.get().account);

  // No server reachable: the net_error text of the interface language.
  shared->account_env.hosts.web = "https://127.0.0.1:1";
  shared->account_env.hosts.regional = "https://127.0.0.1:2";
  EXPECT_EQ(rejection("account_send_code", R"({"email":"a@b.c"})"), ui_text(UiLang::Ru, "net_error"));
  EXPECT_NE(rejection("account_send_code", "{}"), "");  // missing argument: the shell's description
}

// Three sign-ins in a row, each over the one before, differ in how the code is typed and in
// whether a computer is replaced.
TEST_F(AccountCommands, VerifySignsInWithTheCodeDigits) {
  set_lang(UiLang::En);
  const auto before = test::log_count(kLogSignedIn);
  EXPECT_EQ(ok("account_verify", R"({"email":" ANN@example.com","code":"123 456","replace":null})"), Json(nullptr));
  // The hyphen, the letter and the Arabic-Indic three are dropped and 1, 2, 3, 4, 5, 6 remain, so
  // only ASCII digits count. The "replace" value becomes replace_device_id; the null in the call
  // above leaves that member out altogether.
  ok("account_verify", R"({"email":"ann@example.com","code":"12-34a٣56","replace":"d7"})");
  // A code with no digits is still sent, as an empty string, and it is left to the server to judge
  // it.
  ok("account_verify", R"({"email":"ann@example.com","code":"abc"})");
  const auto seen = api.requests_to(kVerify);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(body_of(seen[0])["code"], "123456");
  EXPECT_EQ(body_of(seen[0])["email"], "ann@example.com");
  EXPECT_FALSE(body_of(seen[0]).contains("replace_device_id"));
  EXPECT_EQ(body_of(seen[1])["code"], "123456");
  EXPECT_EQ(body_of(seen[1])["replace_device_id"], "d7");
  EXPECT_EQ(body_of(seen[2])["code"], "");
  // Log lines are counted against a figure taken beforehand, so lines written earlier by other
  // tests do not disturb the result.
  EXPECT_EQ(test::log_count(kLogSignedIn), before + 3);
  EXPECT_EQ(app.tray_refreshes(), 3);

  const Settings s = stored_settings();
  ASSERT_TRUE(s.account);
  EXPECT_EQ(s.account->email, "ann@example.com");
  // The fake hands out a new refresh token per sign-in, so "rt-3" shows that the last one replaced
  // the first two.
  EXPECT_EQ(s.account->refresh_token, "rt-3");
  ASSERT_TRUE(s.me);
  EXPECT_EQ(s.me->max_devices, 2u);

  // The status record's account block: the stored e-mail and the cached profile, in order.
  const Json account = ok("get_status")["account"];
  EXPECT_EQ(dump_json(account),
            R"J({"email":"ann@example.com","me":{"email":"ann@example.com","usage":{"month":"2026-12","used_s":12.5,"cap_s":3600.0},"devices":[{"id":"d1","name":"box (Linux)","platform":"linux","last_seen":null,"current":true}],"max_devices":2}})J");
}

TEST_F(AccountCommands, VerifyRefusals) {
  set_lang(UiLang::Ru);
  const std::string base = api.base();
  // The scripted replies are used up in order, one per request: the first call below meets the 409
  // and the second the 403.
  api.script(kVerify,
             {{409, R"({"error":"devices","message":"Лимит устройств: )" + base +
                        R"(/ru/account","devices":[{"id":"d1","name":null,"current":false}],"account_url":")" + base +
                        R"(/ru/account"})"},
              {403, R"({"error":"blocked","message":"Account blocked."})"}});
  const auto before = test::log_count(kLogSignedIn);
  Answer limit = call("account_verify", R"({"email":"a@b.c","code":"1"})");
  ASSERT_TRUE(limit.answered && !limit.ok);
  // The address at the end of the message is cut off together with its colon, because the page
  // gets it separately in account_url. Members missing from the device, here platform and
  // last_seen, are written as null. The names come out in alphabetical order, unlike in the status
  // block.
  EXPECT_EQ(dump_json(limit.value),
            R"({"account_url":")" + base +
                R"(/ru/account","devices":[{"current":false,"id":"d1","last_seen":null,"name":null,"platform":null}],"message":"Лимит устройств"})");
  Answer other = call("account_verify", R"({"email":"a@b.c","code":"1"})");
  // A refusal other than "devices" keeps the server's message unchanged and carries neither an
  // address nor devices.
  EXPECT_EQ(dump_json(other.value), R"({"account_url":null,"devices":[],"message":"Account blocked."})");
  EXPECT_EQ(test::log_count(kLogSignedIn), before);
  EXPECT_EQ(app.tray_refreshes(), 0);
}

TEST_F(AccountCommands, RefreshUnlinkAndSignOut) {
  set_lang(UiLang::En);
  // Signed out: nothing is sent, the net_error text comes back, the status is refreshed all the same.
  EXPECT_EQ(rejection("account_refresh"), ui_text(UiLang::En, "net_error"));
  EXPECT_EQ(rejection("account_unlink", R"({"deviceId":"d1"})"), ui_text(UiLang::En, "net_error"));
  EXPECT_EQ(ok("account_sign_out"), Json(nullptr));
  EXPECT_TRUE(api.requests().empty());
  EXPECT_EQ(app.tray_refreshes(), 3);

  ok("account_verify", R"({"email":"ann@example.com","code":"1"})");
  EXPECT_EQ(ok("account_refresh"), Json(nullptr));
  EXPECT_EQ(ok("account_unlink", R"({"deviceId":"d1"})"), Json(nullptr));  // this computer's id goes out like any
  const auto revoke = api.requests_to("/api/account/devices/revoke");
  // One request only, because the attempt made while signed out never reached the server.
  ASSERT_EQ(revoke.size(), 1u);
  EXPECT_EQ(revoke[0].body, R"({"device_id":"d1","lang":"en"})");
  api.script("/api/account/devices/revoke", {{404, R"({"error":"not_found","message":"No such computer."})"}});
  // When the server gives a message of its own, that text is passed on in place of net_error.
  EXPECT_EQ(rejection("account_unlink", R"({"deviceId":"zz"})"), "No such computer.");

  EXPECT_EQ(ok("account_sign_out"), Json(nullptr));
  // Two sign-outs but a single logout request: the first had no session to end on the server.
  EXPECT_EQ(api.requests_to("/api/account/logout").size(), 1u);
  EXPECT_TRUE(ok("get_status")["account"].is_null());
}

// The page refreshes the profile, and while the read is on the network the user signs out (and
// signs in as someone else): neither the settings file nor the status shows the first account after it.
TEST_F(AccountCommands, ProfileRefreshAcrossASignOut) {
  // Bob's profile allows 3 computers and Ann's allows 2, so a mix of the two accounts shows in
  // max_devices as well as in the e-mail.
  const std::string bob_session =
      R"({"access_token":"at-bob","expires_in":3600,"refresh_token":"rt-bob","device_id":"d2","account":)"
      R"({"email":"bob@example.com","usage":{"month":"2026-12","used_s":0,"cap_s":7200},"devices":[],"max_devices":3}})";
  for (const bool bob_signs_in : {false, true}) {
    SCOPED_TRACE(bob_signs_in ? "then bob signs in" : "plain sign-out");
    ok("account_verify", R"({"email":"ann@example.com","code":"1"})");
    std::promise<void> reply;
    // The shared future holds this reply back in the fake until reply.set_value(), which keeps the
    // profile read open for as long as the test needs.
    api.script("/api/account/me", {{200, api.me_json, 0ms, reply.get_future().share()}});
    const auto reads = api.requests_to("/api/account/me").size();
    auto refresh = std::async(std::launch::async, [&] { return call("account_refresh"); });
    // The sign-out may start only after the read has reached the server. Without this wait it
    // could come first, and the refresh would find no session at all. The count is relative
    // because the second round already has earlier reads behind it.
    ASSERT_TRUE(test::wait_until([&] { return api.requests_to("/api/account/me").size() == reads + 1; }, 30s));
    EXPECT_EQ(ok("account_sign_out"), Json(nullptr));
    if (bob_signs_in) {
      api.script(kVerify, {{200, bob_session}});
      ok("account_verify", R"({"email":"bob@example.com","code":"2"})");
    }
    reply.set_value();
    const Answer refreshed = refresh.get();
    // The command still succeeds: a profile that arrives too late is dropped quietly and not
    // reported as an error.
    EXPECT_TRUE(refreshed.answered && refreshed.ok) << refreshed.value.dump();

    const std::string text = read_file(settings_path()).value_or("unread");
    EXPECT_EQ(text.find("ann@"), std::string::npos) << text;
    const Settings s = stored_settings();
    const auto events = app.events_named("status");
    ASSERT_FALSE(events.empty());
    // Only the last status event counts here, since it is the state the page is left with.
    const Json account = parse_json_strict(events.back().payload).value_or(Json())["account"];
    if (bob_signs_in) {
      ASSERT_TRUE(s.account && s.me);
      EXPECT_EQ(s.account->email, "bob@example.com");
      EXPECT_EQ(s.me->email, "bob@example.com");
      EXPECT_EQ(s.me->max_devices, 3u);
      EXPECT_EQ(account["me"]["max_devices"], 3) << events.back().payload;
    } else {
      EXPECT_FALSE(s.account);
      EXPECT_FALSE(s.me);
      EXPECT_TRUE(account.is_null()) << events.back().payload;
    }
    ok("account_sign_out");
  }
}

TEST_F(AccountCommands, StatusAccountBlock) {
  shared->settings.with([](Settings& s) { s.me = Me{"cached@example.com", {}, {}, 3}; });
  EXPECT_TRUE(ok("get_status")["account"].is_null());  // a cached profile without a sign-in shows nothing
  shared->settings.with([](Settings& s) {
    s.account = AccountSettings{"stored@example.com", "rt", std::nullopt};
    s.me.reset();
  });
  EXPECT_EQ(dump_json(ok("get_status")["account"]), R"({"email":"stored@example.com","me":null})");
  // JSON has no way to write NaN or infinity, so both must come out as null and not as text that a
  // reader would refuse.
  shared->settings.with([](Settings& s) { s.me = Me{"x@y.z", {"", std::nan(""), 1.0 / 0.0}, {}, 0}; });
  EXPECT_EQ(dump_json(ok("get_status")["account"]),
            R"({"email":"stored@example.com","me":{"email":"x@y.z","usage":{"month":"","used_s":null,"cap_s":null},"devices":[],"max_devices":0}})");
}

// The browser sign-in end to end: the start address, the receiver, the exchange with the proof key
// (the fixture checks it against the challenge), the device limit with its kept grant, and the replace.
TEST_F(AccountCommands, GoogleSignInEndToEnd) {
  set_lang(UiLang::Ru);
  // The referral code is taken from the file name of the AppImage: "ref-abc12" becomes "ABC12",
  // and the " (2)" of a repeated download is not part of it.
  test::ScopedEnv appimage("APPIMAGE", "/home/u/Downloads/setup.ref-abc12 (2).AppImage");
  const std::string base = api.base();
  api.script(kExchange, {{409, R"({"error":"devices","message":"Too many.","devices":[{"id":"d1"},{"id":"d2"}]})"}});
  auto first = std::async(std::launch::async, [&] { return call("account_google_start"); });
  const std::string url = wait_for_browser(1);
  ASSERT_TRUE(url.starts_with(base + "/auth/google/start?device=1&port=")) << url;
  auto q = query_of(url);
  EXPECT_EQ(q["platform"], "linux");
  EXPECT_EQ(q["lang"], "ru");
  EXPECT_EQ(q["ref"], "ABC12");
  EXPECT_EQ(q["device_name"], computer_name());
  EXPECT_EQ(q["app_state"].size(), 22u);
  EXPECT_EQ(q["code_challenge"].size(), 43u);
  // The order is checked on the address itself because the map built by query_of has lost it.
  EXPECT_TRUE(url.find("&app_state=") < url.find("&code_challenge=") &&
              url.find("&code_challenge=") < url.find("&platform=") && url.find("&lang=") < url.find("&ref="))
      << url;
  // The fake must know the grant and its challenge before the callback below, because the exchange
  // can follow at once.
  api.expect_google("G-1", q["code_challenge"]);

  // A forged callback is turned away and the attempt goes on waiting.
  EXPECT_TRUE(browser_callback(q["port"], "app_state=forged&grant=G-1").starts_with("HTTP/1.1 400 "));
  const std::string page = browser_callback(q["port"], "app_state=" + q["app_state"] + "&grant=G-1");
  // The browser gets the 200 page although the exchange scripted above is refused: the page
  // reports the callback, not the outcome of the exchange.
  EXPECT_EQ(page, receiver_answer(200, true, PageLang::ru));
  Answer refused = first.get();
  ASSERT_TRUE(refused.answered && !refused.ok);
  EXPECT_EQ(refused.value["message"], "Too many.");
  EXPECT_EQ(refused.value["devices"].size(), 2u);
  // The refusal carried no account_url, so the address is built from the site and the interface
  // language.
  EXPECT_EQ(refused.value["account_url"], base + "/ru/account");
  EXPECT_FALSE(shared->settings.get().account);

  // The kept grant finishes the sign-in in place of the computer picked; the fixture checks the verifier.
  const auto before = test::log_count(kLogSignedInGoogle);
  EXPECT_EQ(ok("account_google_replace", R"({"replace":"d2"})"), Json(nullptr));
  const auto exchanges = api.requests_to(kExchange);
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_EQ(body_of(exchanges[0])["grant"], "G-1");
  EXPECT_FALSE(body_of(exchanges[0]).contains("replace_device_id"));
  EXPECT_EQ(body_of(exchanges[1])["replace_device_id"], "d2");
  // The grant is tied to the challenge of the first attempt, so the second exchange has to repeat
  // the same verifier; a fresh one would not match.
  EXPECT_EQ(body_of(exchanges[1])["code_verifier"], body_of(exchanges[0])["code_verifier"]);
  EXPECT_EQ(test::log_count(kLogSignedInGoogle), before + 1);
  const Settings s = stored_settings();
  ASSERT_TRUE(s.account);
  EXPECT_EQ(s.account->email, "ann@example.com");

  // The grant is used up: another replace has nothing to finish.
  Answer expired = call("account_google_replace", R"({"replace":"d2"})");
  EXPECT_EQ(expired.value["message"], ui_text(UiLang::Ru, "google_err_expired"));
}

TEST_F(AccountCommands, GoogleOutcomes) {
  set_lang(UiLang::En);
  // A second start cancels the waiting one, whose message is empty.
  auto first = std::async(std::launch::async, [&] { return call("account_google_start"); });
  wait_for_browser(1);
  // The second start comes only after the first has opened its browser, so there really is a
  // waiting attempt to cancel.
  auto second = std::async(std::launch::async, [&] { return call("account_google_start"); });
  Answer cancelled = first.get();
  EXPECT_EQ(dump_json(cancelled.value), R"({"account_url":null,"devices":[],"message":""})");
  const std::string url = wait_for_browser(2);
  auto q = query_of(url);
  const auto said_before = test::log_count("talvex: google sign-in: server said nope");
  browser_callback(q["port"], "app_state=" + q["app_state"] + "&error=nope");
  // An error code the program does not know gets the general failure text, while the code itself
  // goes to the log. The codes in the table below have texts of their own.
  EXPECT_EQ(second.get().value["message"], ui_text(UiLang::En, "google_err_failed"));
  EXPECT_EQ(test::log_count("talvex: google sign-in: server said nope"), said_before + 1);

  struct Case {
    const char* error;
    const char* key;
  };
  for (const Case c : {Case{"rate", "google_err_rate"}, Case{"conflict", "google_err_conflict"},
                       Case{"timeout", "google_err_timeout"}}) {
    // The list is read without the lock here: the earlier attempts have been answered and the next
    // one has not started.
    const std::size_t n = opened.size() + 1;
    auto attempt = std::async(std::launch::async, [&] { return call("account_google_start"); });
    auto qq = query_of(wait_for_browser(n));
    browser_callback(qq["port"], "app_state=" + qq["app_state"] + "&error=" + c.error);
    EXPECT_EQ(attempt.get().value["message"], ui_text(UiLang::En, c.key)) << c.error;
  }

  // Cancel from the page, and a wait that runs out.
  const std::size_t n = opened.size() + 1;
  auto waiting = std::async(std::launch::async, [&] { return call("account_google_start"); });
  wait_for_browser(n);
  EXPECT_EQ(ok("account_google_cancel"), Json(nullptr));
  EXPECT_EQ(waiting.get().value["message"], "");
  // With 200 ms and no callback the attempt ends by itself, so the call can run on this thread.
  shared->account_env.google_wait = 200ms;
  EXPECT_EQ(call("account_google_start").value["message"], ui_text(UiLang::En, "google_err_timeout"));
  // None of these attempts came back with a grant, so there was nothing to exchange, and nothing
  // was kept for the replace below either.
  EXPECT_EQ(api.requests_to(kExchange).size(), 0u);
  EXPECT_FALSE(shared->settings.get().account);
  EXPECT_EQ(rejection("account_google_replace", R"({"replace":"d1"})"),
            dump_json(command_error_to_json(CommandError{ui_text(UiLang::En, "google_err_expired"), {}, std::nullopt})));
}

// Operations that fail by throwing, run through the real command runtime and its task pool.
class AccountTaskFaults : public test::CommandFixture {
 protected:
  using Outcome = std::expected<void, Json>;
  // The last argument of as_task goes with the form of the rejection: with false the description
  // is expected as bare text, with true, as for account_verify, it is expected inside a command
  // error record.
  CommandServices make_services() override {
    CommandServices s;
    s.account["account_refresh"] = as_task(
        [](AppHandle&, const std::shared_ptr<Shared>&, const AccountArgs&) -> Outcome { throw std::bad_alloc(); },
        false);
    // An int is no std::exception and has no text to quote, so the description falls back to
    // kNonStringPayload.
    s.account["account_sign_out"] = as_task(
        [](AppHandle&, const std::shared_ptr<Shared>&, const AccountArgs&) -> Outcome { throw 42; }, false);
    s.account["account_unlink"] = as_task(
        [](AppHandle&, const std::shared_ptr<Shared>&, const AccountArgs&) -> Outcome { panic("bad 'state'"); },
        false);
    s.account["account_verify"] = as_task(
        [](AppHandle&, const std::shared_ptr<Shared>&, const AccountArgs&) -> Outcome {
          throw std::runtime_error("disk gone");
        },
        true);
    return s;
  }
};

// Whatever the work throws, the command is answered with the fault's description, and the pool
// keeps answering long after more faults than it has threads.
TEST_F(AccountTaskFaults, EveryFaultRejectsAndThePoolKeepsAnswering) {
  struct Case {
    const char* command;
    const char* args;
    std::string want;
  };
  // The arguments are complete, because a missing one would be rejected before the work is started
  // and the throw would not be reached.
  const Case cases[] = {
      {"account_refresh", "{}", "task failed: std::bad_alloc"},
      {"account_sign_out", "{}", std::string("task failed: ") + kNonStringPayload},
      {"account_unlink", R"({"deviceId":"d"})", "task failed: bad 'state'"},
      {"account_verify", R"({"email":"a@b.cd","code":"1"})",
       dump_json(command_error_to_json(CommandError{"task failed: disk gone", {}, std::nullopt}))},
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) EXPECT_EQ(rejection(c.command, c.args), c.want) << c.command << " round " << round;
  }
  EXPECT_EQ(app.tray_refreshes(), 0);
}

// Trimming covers Unicode blanks such as the em space, and lower-casing reaches beyond ASCII, as
// the Ä shows. For codes the rule is the opposite: digits of other scripts are dropped.
TEST(AccountCommandArgs, Normalisation) {
  EXPECT_EQ(normalise_email("\u2003 ÄNN@Example.COM\n"), "änn@example.com");
  EXPECT_EQ(normalise_email(""), "");
  EXPECT_EQ(code_digits(" 12 34-56 "), "123456");
  EXPECT_EQ(code_digits("١٢٣abc"), "");
}

}  // namespace
}  // namespace talvex
