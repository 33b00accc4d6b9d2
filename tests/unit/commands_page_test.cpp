// The dictation-key, window, download and problem-form commands.
#include <gtest/gtest.h>

#include <latch>

#include "config/app_context.h"
#include "core/account/account_page.h"
#include "core/hotkey/capture.h"
#include "core/hotkey/hotkey_listener.h"
#include "core/log/applog.h"
#include "core/status/status_view.h"
#include "core/strings/ui_strings.h"
#include "tests/support/command_fixture.h"

namespace talvex::test {
namespace {

using HotkeyCommands = CommandFixture;

// Parses the payload of the newest "status" event, so earlier pushes in the same test don't
// matter. EXPECT_FALSE doesn't stop the function, so the "{}" fallback keeps back() from being
// called on an empty list. An unparsable payload comes back as an empty object.
Json last_status(ShellLikeHandle& app) {
  auto events = app.events_named("status");
  EXPECT_FALSE(events.empty());
  auto s = parse_json_strict(events.empty() ? "{}" : events.back().payload);
  return s ? *s : Json::object();
}

TEST_F(HotkeyCommands, SetChecksTheKeyAndStoresIt) {
  // Builds the expected refusal from the localized template and the key's label, so the test holds
  // no copy of the wording. The parse result is dereferenced unchecked, so the text must be a
  // valid hotkey. "Banana" is not, which is why it is compared with a plain string.
  const auto refused = [](std::string_view key, const char* text) {
    return fill_key_placeholder(ui_text(UiLang::En, key), hotkey_label(*parse_hotkey(text), UiLang::En));
  };
  EXPECT_EQ(rejection("hotkey_set", R"({"text":"Banana"})"), "unknown key");
  EXPECT_EQ(rejection("hotkey_set", R"({"text":"Escape"})"), refused(kKeyRejectEsc, "Escape"));
  EXPECT_EQ(rejection("hotkey_set", R"({"text":"Ctrl+Alt+Delete"})"), refused(kKeyRejectSystem, "Ctrl+Alt+Delete"));
  // These two checks have to run before the first accepted key, because that one writes the
  // settings file. They show that three refusals in a row saved nothing and refreshed nothing.
  EXPECT_FALSE(fs::exists(settings_path()));
  EXPECT_EQ(app.tray_refreshes(), 0);

  // A typing key needs the user's confirmation, which the page asked for before sending it.
  EXPECT_TRUE(ok("hotkey_set", R"({"text":"KeyA"})").is_null());
  EXPECT_EQ(stored_settings().hotkey, "KeyA");
  EXPECT_EQ(last_status(app)["hotkey_default"], false);
  EXPECT_TRUE(ok("hotkey_set", R"({"text":"AltGr"})").is_null());
  // Choosing the default key stores no value instead of its name, so "KeyA" is removed from the
  // settings and hotkey_default turns true again.
  EXPECT_EQ(stored_settings().hotkey, std::nullopt);
  EXPECT_EQ(last_status(app)["hotkey_default"], true);
}

TEST_F(HotkeyCommands, RefusalIsInTheInterfaceLanguage) {
  // Changes the language in the shared settings while the app is running. The refusal has to pick
  // it up on the next command, for the template as well as the key label.
  shared->settings.with([](Settings& s) { s.ui_lang = UiLang::Ru; });
  EXPECT_EQ(rejection("hotkey_set", R"({"text":"Escape"})"),
            fill_key_placeholder(ui_text(UiLang::Ru, kKeyRejectEsc), hotkey_label(*parse_hotkey("Escape"), UiLang::Ru)));
}

TEST_F(HotkeyCommands, WithoutAListenerCaptureOnlyRefreshesAndKeysAreStillStored) {
  EXPECT_TRUE(ok("hotkey_capture").is_null());
  EXPECT_EQ(last_status(app)["hotkey_capturing"], false);
  EXPECT_TRUE(ok("hotkey_cancel").is_null());
  // One refresh from the capture and one from the cancel, even though the listener slot is empty.
  EXPECT_EQ(app.tray_refreshes(), 2);
  ok("hotkey_set", R"({"text":"Ctrl+Shift+KeyD"})");
  EXPECT_EQ(stored_settings().hotkey, "Ctrl+Shift+KeyD");
  ok("hotkey_reset");
  EXPECT_EQ(stored_settings().hotkey, std::nullopt);
}

TEST_F(HotkeyCommands, CaptureRestartsAndAResetEndsItWithTheDefaultKey) {
  // The listener gets the sending end. The test keeps the receiving end to see which key the
  // listener hands on.
  auto [grab_tx, grab_rx] = make_channel<Hotkey>();
  auto listener = std::make_shared<HotkeyListener>(grab_tx, std::make_shared<ProblemSlot>(),
                                                   *parse_hotkey("Ctrl+KeyD"), nullptr);
  shared->listener_slot.set(listener);

  ok("hotkey_capture");
  EXPECT_TRUE(listener->capturing());
  EXPECT_EQ(last_status(app)["hotkey_capturing"], true);
  ok("hotkey_capture");  // starts over
  EXPECT_TRUE(listener->capturing());
  ok("hotkey_cancel");
  EXPECT_FALSE(listener->capturing());
  EXPECT_EQ(last_status(app)["hotkey_capturing"], false);

  // Resets in the middle of a capture. The reset must end the capture, switch the listener to the
  // default key and clear the stored one.
  ok("hotkey_capture");
  ok("hotkey_reset");
  EXPECT_FALSE(listener->capturing());
  EXPECT_EQ(listener->hotkey(), Hotkey::default_key());
  // try_recv doesn't wait, so the key must be in the channel by the time hotkey_reset returns. It
  // yields the oldest message, so this also shows that the earlier captures and the cancel sent no
  // different key first.
  auto grabbed = grab_rx.try_recv();
  ASSERT_TRUE(grabbed);
  EXPECT_EQ(*grabbed, Hotkey::default_key());
  EXPECT_EQ(stored_settings().hotkey, std::nullopt);
}

using WindowCommands = CommandFixture;

// An address is opened as given when it is exactly the base, a lowercase language code such as
// "de" or "pt-br", and "/account". Anything else is replaced by the account page in the interface
// language, here English. A longer word, capitals, a single letter, a trailing slash or a query is
// enough to fail. One row begins with the base text yet names another host, so a bare prefix
// comparison would not do.
TEST_F(WindowCommands, AccountPageOpensOnlyOurOwnAccountAddresses) {
  const std::string base = maker_web_base();
  struct Case {
    std::string given;
    std::string opened;
  } cases[] = {
      {base + "/de/account", base + "/de/account"},
      {base + "/pt-br/account", base + "/pt-br/account"},
      {base + "/deutsch/account", base + "/en/account"},
      {base + "/RU/account", base + "/en/account"},
      {base + "/d/account", base + "/en/account"},
      {base + "/de/account/", base + "/en/account"},
      {base + "/de/billing", base + "/en/account"},
      {base + "/de/account?x=1", base + "/en/account"},
      {base + ".evil.example/de/account", base + "/en/account"},
      {"https://evil.example/de/account", base + "/en/account"},
      {"javascript:alert(1)", base + "/en/account"},
      {base, base + "/en/account"},
      {"", base + "/en/account"},
  };
  for (const auto& c : cases) {
    // Drops the previous row's call, since the comparison below expects exactly one.
    desktop->clear();
    EXPECT_TRUE(ok("open_account", Json{{"url", c.given}}.dump()).is_null());
    EXPECT_EQ(desktop->calls(), std::vector<std::string>{"open " + c.opened}) << c.given;
  }
  // The replacement page follows the interface language: with Russian set, an empty address opens
  // "/ru/account".
  shared->settings.with([](Settings& s) { s.ui_lang = UiLang::Ru; });
  desktop->clear();
  ok("open_account", R"({"url":""})");
  EXPECT_EQ(desktop->calls(), std::vector<std::string>{"open " + base + "/ru/account"});
}

TEST(AccountPage, TrailingSlashesOfTheBaseAreIgnored) {
  EXPECT_TRUE(is_account_page_url("https://site.example//", "https://site.example/en/account"));
  // Extra slashes are forgiven at the end of the base but not in the address being checked.
  EXPECT_FALSE(is_account_page_url("https://site.example", "https://site.example//en/account"));
  EXPECT_EQ(account_page_url("https://site.example/", UiLang::En), "https://site.example/en/account");
}

TEST_F(WindowCommands, StatusIsTheEventsRecordAndOtherPlatformsButtonsDoNothing) {
  shared->last_text.set("привет");
  const Json status = ok("get_status");
  // Compares the serialized text, so the command's answer and the status record must agree in
  // field order and in how the non-ASCII text is written, as well as in values.
  EXPECT_EQ(status.dump(), serialize_status(build_status(*shared)));
  // Reading the status must not push a status event.
  EXPECT_TRUE(app.events().empty());

  EXPECT_TRUE(ok("mac_open", R"({"what":"microphone"})").is_null());
  EXPECT_TRUE(ok("open_mic_settings").is_null());
  EXPECT_TRUE(desktop->calls().empty());
  EXPECT_FALSE(fs::exists(settings_path()));
  EXPECT_EQ(app.tray_refreshes(), 0);

  EXPECT_TRUE(ok("open_window", R"({"label":"main"})").is_null());
  EXPECT_EQ(desktop->calls(), std::vector<std::string>{"open_window main"});
}

class DownloadCommand : public CommandFixture {
 protected:
  CommandServices make_services() override {
    CommandServices s;
    s.start_model_download = [this](AppHandle&, std::shared_ptr<Shared> sh) {
      // The starter must receive the same shared state object as the fixture, not a copy.
      EXPECT_EQ(sh, shared);
      ++starts;
    };
    return s;
  }
  // A plain int that the test reads right after the commands, so the count relies on the starter
  // having run before ok returns.
  int starts = 0;
};

TEST_F(DownloadCommand, StartsTheDownloadAndAnswersAtOnce) {
  EXPECT_TRUE(ok("start_download").is_null());
  EXPECT_TRUE(ok("start_download").is_null());  // a running download ignores the second start itself
  EXPECT_EQ(starts, 2);
}

// The problem form with a stand-in sender that waits until the test lets it finish.
class ProblemForm : public CommandFixture {
 protected:
  CommandServices make_services() override {
    CommandServices s;
    s.check_contact_email = [](std::string_view e) { return e.find('@') != e.npos && e.find("bad") == e.npos; };
    s.send_problem_report = [this](AppHandle& a, std::shared_ptr<Shared> sh, std::string email, std::string text) {
      {
        // The lock covers just the append and is released before the wait on the gate. If it were
        // held there, sends() would block while the test polls it, and the gate would never be
        // opened.
        std::lock_guard lock(mu);
        sent.emplace_back(email, text);
      }
      gate.wait();
      // The note is set before the sending flag is cleared, so code that sees the flag drop
      // already finds the result.
      sh->problem_note.set(ProblemNote{NoteState::Sent, "rep-1", email});
      sh->problem_sending.store(false);
      a.refresh_tray();
    };
    return s;
  }
  std::size_t sends() {
    std::lock_guard lock(mu);
    return sent.size();
  }
  // A latch opens once and stays open, so after one count_down later sends pass straight through.
  // A test that starts a send must open it before joining the workers.
  std::latch gate{1};
  // Guards sent, which the worker thread fills while the test thread reads it.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> sent;
};

TEST_F(ProblemForm, InputIsCheckedBeforeAnythingStarts) {
  // An earlier note is put in place so the test can show that rejected input leaves it alone.
  shared->problem_note.set(ProblemNote{NoteState::Failed, "", "old@example.com"});
  struct Case {
    const char* email;
    const char* text;
    const char* rejected;
  } cases[] = {
      {"bad", "short", "problem_bad_email"},  // the e-mail is checked first
      {"bad", "long enough text", "problem_bad_email"},
      {"ann@example.com", "123456789", "problem_short"},
      {"ann@example.com", "          123456789          ", "problem_short"},
      {"ann@example.com", "\t\n123456789\u00a0", "problem_short"},
  };
  // The padded rows hold nine characters once the outer whitespace is dropped, one short of the
  // ten required. Tabs, newlines and the no-break space U+00A0 count as padding too.
  for (const auto& c : cases)
    EXPECT_EQ(rejection("problem_send", Json{{"email", c.email}, {"text", c.text}}.dump()), c.rejected) << c.text;
  EXPECT_FALSE(shared->problem_sending.load());
  EXPECT_TRUE(shared->problem_note.get().has_value());
  EXPECT_EQ(workers.started(), 0u);
  EXPECT_EQ(app.tray_refreshes(), 0);
}

// The second text has ten characters inside its spaces, nine Cyrillic letters and "!", which take
// 19 bytes in UTF-8.
TEST_F(ProblemForm, TenCharactersAreEnoughCountedAsCharacters) {
  gate.count_down();  // every send finishes at once
  for (const char* text : {"1234567890", "  ПриветМир!  "}) {
    EXPECT_TRUE(ok("problem_send", Json{{"email", " ann@example.com "}, {"text", text}}.dump()).is_null()) << text;
    // The first send must be finished before the next one, because a send made while another runs
    // is accepted but starts nothing.
    workers.join_all();
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], (std::pair<std::string, std::string>{" ann@example.com ", "  ПриветМир!  "}));  // as typed
}

TEST_F(ProblemForm, OneSendAtATimeAndCloseKeepsItGoing) {
  shared->problem_open.store(true);
  shared->problem_note.set(ProblemNote{NoteState::Failed, "", "old@example.com"});
  EXPECT_TRUE(ok("problem_send", R"({"email":"ann@example.com","text":"the paste went nowhere"})").is_null());
  // The flag is set before the command returns. It can't have been cleared yet, because the sender
  // is held at the gate.
  EXPECT_TRUE(shared->problem_sending.load());
  // The sender's worker drops the earlier note before it sends.
  ASSERT_TRUE(wait_until([&] { return sends() == 1; }));
  EXPECT_FALSE(shared->problem_note.get().has_value());
  EXPECT_EQ(last_status(app)["problem_sending"], true);
  EXPECT_TRUE(last_status(app)["problem_note"].is_null());

  // A second send while the first runs is accepted and starts nothing.
  EXPECT_TRUE(ok("problem_send", R"({"email":"bob@example.com","text":"something else entirely"})").is_null());
  EXPECT_EQ(workers.started(), 1u);

  EXPECT_TRUE(ok("problem_close").is_null());
  EXPECT_FALSE(shared->problem_open.load());
  // Closing hides the form but doesn't cancel the send, whose worker is still waiting at the gate.
  EXPECT_TRUE(shared->problem_sending.load());
  EXPECT_EQ(last_status(app)["problem_open"], false);

  gate.count_down();
  workers.join_all();
  EXPECT_FALSE(shared->problem_sending.load());
  ASSERT_TRUE(shared->problem_note.get().has_value());  // the note survives the close
  // The note carries the first sender's address, so the second request left no trace.
  EXPECT_EQ(shared->problem_note.get()->contact_email, "ann@example.com");
  EXPECT_EQ(sends(), 1u);

  // Closing a closed form still clears the note and pushes the status.
  const auto refreshes = app.tray_refreshes();
  ok("problem_close");
  EXPECT_FALSE(shared->problem_note.get().has_value());
  EXPECT_EQ(app.tray_refreshes(), refreshes + 1);
}

TEST_F(ProblemForm, ASenderThatCannotStartLeavesTheFormAsItWas) {
  shared->problem_open.store(true);
  shared->problem_note.set(ProblemNote{NoteState::Failed, "", "old@example.com"});
  // Makes starting a worker fail after the input has passed its checks, so the command has to undo
  // what it already set.
  workers.refuse = true;
  EXPECT_EQ(rejection("problem_send", R"({"email":"ann@example.com","text":"the paste went nowhere"})"),
            "could not start a worker thread");
  EXPECT_FALSE(shared->problem_sending.load());
  ASSERT_TRUE(shared->problem_note.get().has_value());
  EXPECT_EQ(shared->problem_note.get()->contact_email, "old@example.com");
  // Goes through each pushed status, not just the last, because clearing the note and then
  // restoring it would still show the page a moment without it.
  for (const auto& e : app.events_named("status")) {
    auto s = parse_json_strict(e.payload);
    ASSERT_TRUE(s);
    EXPECT_FALSE((*s)["problem_note"].is_null()) << "the page never loses the earlier note: " << e.payload;
  }
  EXPECT_EQ(last_status(app)["problem_sending"], false);
}

// Uses the base fixture without ProblemForm's services. The input is well formed, so the rejection
// comes from the absent sender, and the sending flag must not be left set.
TEST_F(CommandFixture, ProblemSendRejectsUntilReportsArePluggedIn) {
  EXPECT_EQ(rejection("problem_send", R"({"email":"ann@example.com","text":"the paste went nowhere"})"),
            "problem reports are not available yet");
  EXPECT_FALSE(shared->problem_sending.load());
}

}  // namespace
}  // namespace talvex::test
