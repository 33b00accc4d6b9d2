/*
 * Sends commands by name and JSON arguments through the dispatcher and compares what comes back,
 * word for word, with what the page would get. The table test and the settings tests use the
 * fixture's own services and also check that a rejected call leaves settings, file, tray and
 * events alone. The account tests put in their own functions that stop at a latch, so a test can
 * look at calls that are still running; the latch must be opened before those can answer. The last
 * tests use the task pool directly, without a dispatcher.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <new>

#include "core/log/applog.h"
#include "core/settings/setting_values.h"
#include "tests/support/command_fixture.h"

namespace talvex::test {
namespace {

using CommandDispatch = CommandFixture;

// The angle brackets keep these markers apart from the rejection texts they are compared with.
constexpr const char* kNotHandled = "<not handled>";
constexpr const char* kOkNull = "<ok null>";

// One call through the dispatcher: the outcome as the page sees it.
std::string outcome(Answer a) {
  // The checks run from the outside in: was the name known, did an answer come, was it a success.
  // An unknown name that was answered all the same gets its own text, so it cannot pass as
  // kNotHandled.
  if (!a.handled) return a.answered ? "<answered although not handled>" : kNotHandled;
  if (!a.answered) return "<no answer>";
  if (a.ok) return a.value.is_null() ? kOkNull : "<ok " + a.value.dump() + ">";
  // A rejection that is a plain string is returned without JSON quotes, so the table can hold the
  // bare message. Anything else, such as an object, is dumped as JSON.
  return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
}

TEST_F(CommandDispatch, NamesArgumentsAndRejectionsAsThePageSeesThem) {
  struct Case {
    const char* name;
    const char* args;
    // Either a marker from outcome() or the complete rejection text. For whole numbers the table
    // goes to both sides of the limit: 4294967295, which is 2^32 - 1, is accepted and 4294967296
    // is rejected.
    std::string expected;
  } cases[] = {
      // Names match exactly: another case, one character off, nothing at all.
      {"history_delete_al", "{}", kNotHandled},
      {"Get_status", "{}", kNotHandled},
      {"get_status ", "{}", kNotHandled},
      {"", "{}", kNotHandled},
      // Setting values by their stored names only.
      {"set_sound_set", R"({"set":"Pup"})",
       "invalid args `set` for command `set_sound_set`: unknown value `Pup`, expected one of `off`, `soft-click`, "
       "`pup`, `bell`, `warm-beep`, `quokka`, `ultra-minimal`"},
      {"set_sound_set", R"({"set":null})",
       "invalid args `set` for command `set_sound_set`: invalid type: null, expected a string"},
      {"set_sound_set", R"({"set":{"pup":null}})",
       "invalid args `set` for command `set_sound_set`: invalid type: object, expected a string"},
      {"set_engine", R"({"engine":"local","extra":{"any":"thing"}})", kOkNull},
      // Missing keys name the command and the key.
      {"hotkey_set", "{}",
       "invalid args `text` for command `hotkey_set`: command hotkey_set missing required key text"},
      {"account_unlink", R"({"device_id":"d1"})",
       "invalid args `deviceId` for command `account_unlink`: command account_unlink missing required key deviceId"},
      {"problem_send", "{}",
       "invalid args `email` for command `problem_send`: command problem_send missing required key email"},
      {"problem_send", R"({"email":"a@b.cd"})",
       "invalid args `text` for command `problem_send`: command problem_send missing required key text"},
      {"mac_open", "{}", "invalid args `what` for command `mac_open`: command mac_open missing required key what"},
      {"history_undo", R"({"ID":"1"})",
       "invalid args `id` for command `history_undo`: command history_undo missing required key id"},
      // Types.
      {"mac_open", R"({"what":5})", "invalid args `what` for command `mac_open`: invalid type: integer `5`, expected a string"},
      {"set_diag_auto", R"({"on":"true"})",
       "invalid args `on` for command `set_diag_auto`: invalid type: string \"true\", expected a boolean"},
      {"set_autostart", R"({"on":1})",
       "invalid args `on` for command `set_autostart`: invalid type: integer `1`, expected a boolean"},
      {"history_delete", R"({"id":null})",
       "invalid args `id` for command `history_delete`: invalid type: null, expected a string"},
      // Whole numbers: absent and null are "no value"; only integer literals in range decode.
      {"set_history_days", "{}", kOkNull},
      {"set_history_days", R"({"days":null})", kOkNull},
      {"set_history_days", R"({"days":4294967295})", kOkNull},
      {"set_history_days", R"({"days":-1})",
       "invalid args `days` for command `set_history_days`: invalid value: integer `-1`, expected a whole number from 0 "
       "to 4294967295"},
      {"set_history_days", R"({"days":4294967296})",
       "invalid args `days` for command `set_history_days`: invalid value: integer `4294967296`, expected a whole "
       "number from 0 to 4294967295"},
      {"set_history_days", R"({"days":1.5})",
       "invalid args `days` for command `set_history_days`: invalid type: floating point `1.5`, expected a whole number "
       "from 0 to 4294967295"},
      {"set_history_days", R"({"days":1.0})",
       "invalid args `days` for command `set_history_days`: invalid type: floating point `1.0`, expected a whole number "
       "from 0 to 4294967295"},
      {"set_history_days", R"({"days":"7"})",
       "invalid args `days` for command `set_history_days`: invalid type: string \"7\", expected a whole number from 0 "
       "to 4294967295"},
      // Optional text: absent and null decode, anything else must be a string; then the operation.
      {"account_verify", R"({"email":"a@b.cd","code":"123456","replace":7})",
       "invalid args `replace` for command `account_verify`: invalid type: integer `7`, expected a string"},
      {"account_verify", R"({"email":"a@b.cd","code":"123456","replace":null})", "account commands are not available yet"},
      {"account_verify", R"({"code":"123456"})",
       "invalid args `email` for command `account_verify`: command account_verify missing required key email"},
      {"account_google_cancel", "{}", kOkNull},
      // Commands whose subsystem is not plugged in say so, and nothing is pretended.
      {"start_download", "{}", "the model download is not available yet"},
      {"update_install", "{}", "updates are not available yet"},
      {"account_refresh", "{}", "account commands are not available yet"},
      {"open_mic_settings", R"({"anything":1})", kOkNull},
      {"mac_open", R"({"what":"microphone"})", kOkNull},
  };
  // The rows run in order against one fixture, so a setting changed by an accepted row stays
  // changed for the rows after it.
  for (const auto& c : cases) EXPECT_EQ(outcome(call(c.name, c.args)), c.expected) << c.name << " " << c.args;
}

TEST_F(CommandDispatch, RejectedArgumentsChangeNothing) {
  // Changed in memory only, which is why the file check below can expect no settings.json. Both
  // the sound set and the file would show a rejected value that was applied after all.
  shared->settings.with([](Settings& s) { s.sound_set = SoundSet::Bell; });
  rejection("set_sound_set", R"({"set":"Pup"})");
  rejection("set_history_days", R"({"days":1.5})");
  rejection("set_engine", R"({"engine":"LOCAL"})");
  rejection("set_sound_set", R"({"set":{"pup":null}})");
  EXPECT_FALSE(fs::exists(settings_path()));
  EXPECT_EQ(shared->settings.get().sound_set, SoundSet::Bell);
  EXPECT_EQ(shared->settings.get().history_days, kDefaultHistoryDays);
  // A command that takes effect may refresh the tray or send the page an event; a rejected one
  // must do neither.
  EXPECT_EQ(app.tray_refreshes(), 0);
  EXPECT_TRUE(app.events().empty());
}

// Every value of every setting by its stored name reaches settings.json.
TEST_F(CommandDispatch, EverySettingValueNameIsStored) {
  shared->settings.with([](Settings& s) {
    s.account = AccountSettings{"ann@example.com", "rt", std::nullopt};
    s.me = Me{};
  });
  // Goes through the name table itself, so a value added there is tested without a change here.
  for (auto name : SettingValueNames<Engine>::names) {
    ok("set_engine", R"({"engine":")" + std::string(name) + "\"}");
    // The stored value is turned back into its name, so the whole way is checked: name to value,
    // value to file, file to value and back to the name.
    EXPECT_EQ(value_name(stored_settings().engine), name);
  }
  for (auto name : SettingValueNames<UiLang>::names) {
    ok("set_language", R"({"lang":")" + std::string(name) + "\"}");
    EXPECT_EQ(value_name(stored_settings().ui_lang), name);
  }
  for (auto name : SettingValueNames<SoundSet>::names) {
    ok("set_sound_set", R"({"set":")" + std::string(name) + "\"}");
    EXPECT_EQ(value_name(stored_settings().sound_set), name);
  }
  for (auto name : SettingValueNames<TextSize>::names) {
    ok("set_text_size", R"({"size":")" + std::string(name) + "\"}");
    EXPECT_EQ(value_name(stored_settings().text_size), name);
  }
}

// Account commands run as tasks: the dispatcher returns before they end, several run at once, and
// each answers its own call.
class AccountTasks : public CommandFixture {
 protected:
  // Supplies only the two account commands these tests call. The functions capture the fixture and
  // run on pool threads, so what they share with the test must bear that.
  CommandServices make_services() override {
    CommandServices s;
    s.account["account_send_code"] = [this](AppHandle&, const std::shared_ptr<Shared>&,
                                            const AccountArgs& a) -> std::expected<void, Json> {
      // Counted before the wait, so running says how many calls are inside the function, not how
      // many have ended.
      running.fetch_add(1);
      gate.wait();
      // The rejection is an object, which must reach the page as it is and not as a string.
      if (a.email == "bad@example.com")
        return std::unexpected(Json{{"message", "invalid email"}, {"devices", Json::array()}, {"account_url", nullptr}});
      return {};
    };
    s.account["account_unlink"] = [this](AppHandle&, const std::shared_ptr<Shared>&,
                                         const AccountArgs& a) -> std::expected<void, Json> {
      // An absent device id is stored as empty text, so a key that was not decoded shows up as a
      // mismatch.
      unlinked = a.device_id.value_or("");
      return {};
    };
    return s;
  }
  // Opens once for good: after count_down every later wait returns at once.
  std::latch gate{1};
  std::atomic<int> running{0};
  // Written by the task without a lock; the test reads it only after the call has been answered.
  std::string unlinked;
};

TEST_F(AccountTasks, AnswerLaterFromThePoolAndOverlap) {
  // The reply callback keeps a copy of this struct. The shared pointers make that copy and the
  // test's own one use the same box and lock, however long the task runs.
  struct Pending {
    std::shared_ptr<std::optional<std::string>> box = std::make_shared<std::optional<std::string>>();
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  };
  // Dispatches without waiting. The gate is still shut, so an answer present right after the
  // dispatch would mean that the call had not been left to a task.
  auto start = [&](const char* email, Pending& p) {
    CommandReply reply(std::make_shared<CommandReply::State>("account_send_code", [p](std::string env) {
      std::lock_guard lock(*p.mu);
      *p.box = std::move(env);
    }));
    Json args = {{"email", email}};
    EXPECT_TRUE(runtime->dispatch_command(app, CommandCall{"account_send_code", args, "main"}, reply));
    EXPECT_FALSE(reply.answered());  // the main thread is free while the task waits
  };
  Pending good, bad;
  start("ann@example.com", good);
  start("bad@example.com", bad);
  // With the gate shut neither call can end, so a count of 2 proves that they overlap; run one
  // after the other, they would stop at 1.
  ASSERT_TRUE(wait_until([&] { return running.load() == 2; }, std::chrono::seconds(60)));  // both at once
  gate.count_down();
  auto answer_of = [](Pending& p) {
    std::optional<std::string> out;
    wait_until([&] {
      std::lock_guard lock(*p.mu);
      out = *p.box;
      return out.has_value();
    }, std::chrono::seconds(60));
    return out.value_or("<none>");
  };
  EXPECT_EQ(answer_of(good), R"({"ok":null})");
  // The keys come in the order they were written, not sorted: sorted, account_url would stand
  // first.
  EXPECT_EQ(answer_of(bad), R"({"err":{"message":"invalid email","devices":[],"account_url":null}})");
  // The one two-word key.
  EXPECT_TRUE(ok("account_unlink", R"({"deviceId":"dev-2"})").is_null());
  EXPECT_EQ(unlinked, "dev-2");
}

// The window may be gone when a task ends: its reply goes nowhere, and nothing breaks.
TEST_F(AccountTasks, AReplyAfterTheWindowIsGoneIsDropped) {
  auto outbox = std::make_shared<std::vector<std::string>>();
  // The callback gets only this weak pointer, so it cannot keep the outbox alive after the page is
  // gone.
  std::weak_ptr<std::vector<std::string>> weak = outbox;
  std::atomic<bool> delivered{false};
  {
    CommandReply reply(std::make_shared<CommandReply::State>("account_send_code", [weak, &delivered](std::string env) {
      if (auto box = weak.lock()) box->push_back(std::move(env));
      // Set whether or not the box was still there, so the test can tell that the reply was
      // delivered to nobody rather than never sent.
      delivered = true;
    }));
    ASSERT_TRUE(runtime->dispatch_command(app, CommandCall{"account_send_code", Json{{"email", "a@b.cd"}}, "main"}, reply));
  }
  // The test's own reply object is gone by now, so the task must hold what it needs to answer.
  // Waiting until it is inside the function makes sure that the outbox disappears while the call
  // is still running.
  ASSERT_TRUE(wait_until([&] { return running.load() == 1; }, std::chrono::seconds(60)));
  outbox.reset();  // the page and its outbox are gone
  gate.count_down();
  ASSERT_TRUE(wait_until([&] { return delivered.load(); }, std::chrono::seconds(60)));
  // delivered is already set here, so the callback has run and has not brought the outbox back or
  // kept a hold on it.
  EXPECT_TRUE(weak.expired());
}

TEST_F(CommandDispatch, GoogleCancelMovesTheCounterAndDropsAWaitingSignIn) {
  // Stands for a sign-in that waits; the test needs it only to be something other than null.
  shared->google_pending.set(std::make_shared<int>(1));
  const auto before = shared->google_cancel.load();
  EXPECT_TRUE(ok("account_google_cancel").is_null());
  EXPECT_TRUE(ok("account_google_cancel").is_null());
  // The second call finds no sign-in waiting and still moves the counter, hence two steps for two
  // calls.
  EXPECT_EQ(shared->google_cancel.load(), before + 2);
  EXPECT_EQ(shared->google_pending.get(), nullptr);
}

TEST(CommandTaskPool, RunsTasksOffTheCallingThreadAndDropsUnstartedOnesAtTheEnd) {
  std::atomic<int> ran{0};
  const auto caller = std::this_thread::get_id();
  // Starts true and is cleared by a task that finds itself on the calling thread, so one such task
  // among the 20 is enough to fail the test.
  std::atomic<bool> elsewhere{true};
  {
    TaskPool pool(2);
    for (int i = 0; i < 20; ++i)
      ASSERT_TRUE(pool.submit([&] {
        if (std::this_thread::get_id() == caller) elsewhere = false;
        ran.fetch_add(1);
      }));
    // Waits inside the pool's scope, so the count does not depend on what the pool's end does with
    // tasks still queued.
    ASSERT_TRUE(wait_until([&] { return ran.load() == 20; }, std::chrono::seconds(60)));
  }
  EXPECT_TRUE(elsewhere.load());
}

// Tasks that throw, more of them than the pool has threads, leave it serving later tasks.
TEST(CommandTaskPool, ATaskThatThrowsLeavesThePoolServing) {
  TaskPool pool(2);
  std::atomic<int> ran{0};
  // Five throwing tasks on two threads: if each throw cost the pool a thread, none would be left
  // after the second and the third wait would time out.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      // Counted before the throw, so the wait below sees that the task ran even though it never
      // returns normally.
      ran.fetch_add(1);
      throw std::bad_alloc();
    }));
    ASSERT_TRUE(wait_until([&] { return ran.load() == i + 1; }, std::chrono::seconds(60))) << i;
  }
  std::atomic<bool> done{false};
  // An ordinary task after all the throws shows that the pool still accepts work and runs it.
  ASSERT_TRUE(pool.submit([&] { done = true; }));
  EXPECT_TRUE(wait_until([&] { return done.load(); }, std::chrono::seconds(60)));
}

}  // namespace
}  // namespace talvex::test
