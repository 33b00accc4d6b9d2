/*
 * Holds the built-in interface texts to the page's ui/i18n.json and the two languages to each
 * other. The structural checks walk both entry lists by index, so the order of the keys counts as
 * well as their names; the wording checks go through ui_text by key. An unknown key comes back as
 * its own text, which is why a missing entry shows up as a result equal to the key. The last test
 * asks for both languages from several threads at once.
 */
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <map>
#include <set>
#include <thread>

#include "core/runtime/fs.h"
#include "core/runtime/json.h"
#include "core/strings/ui_strings.h"
#include "tests/support/test_util.h"

namespace talvex {
namespace {

// Collects the placeholders of a text with their braces, such as "{key}". A multiset ignores their
// order, which a translation may change, but keeps repeats: a text naming {key} twice does not
// equal one naming it once. FindAndConsume moves the start of the input past each match, and that
// ends the loop.
std::multiset<std::string> placeholders(const std::string& text) {
  static const RE2 re("(\\{[a-z_]+\\})");
  std::multiset<std::string> out;
  re2::StringPiece in(text);
  std::string p;
  while (RE2::FindAndConsume(&in, re, &p)) out.insert(p);
  return out;
}

TEST(StringsTable, BuiltInCopyIsThePageFileByteForByte) {
  auto file = read_file(test::source_dir() / "ui/i18n.json");
  // A file that could not be read must stop the test here, before the result is dereferenced.
  ASSERT_TRUE(file);
  EXPECT_EQ(ui_strings_json(), *file);
}

TEST(StringsTable, BothLanguagesHaveTheSameKeysAndPlaceholders) {
  auto doc = parse_json_strict(ui_strings_json());
  ASSERT_TRUE(doc) << doc.error().full();
  ASSERT_TRUE(doc->is_object());
  ASSERT_EQ(doc->size(), 2u);
  const auto& en = ui_strings_for(UiLang::En).entries();
  const auto& ru = ui_strings_for(UiLang::Ru).entries();
  // The loop below indexes both lists with one counter, so unequal sizes have to end the test
  // first.
  ASSERT_EQ(en.size(), ru.size());
  // Comparing with the parsed JSON shows that loading the table neither dropped nor added a key.
  EXPECT_EQ(en.size(), doc->at("en").size());
  // Lower-case words and digits joined by single underscores: "tray_ready" passes, "_tray" and
  // "tray__ready" do not.
  const RE2 key_form("[a-z0-9]+(_[a-z0-9]+)*");
  for (std::size_t i = 0; i < en.size(); ++i) {
    SCOPED_TRACE(en[i].first);
    EXPECT_EQ(en[i].first, ru[i].first);
    EXPECT_TRUE(RE2::FullMatch(en[i].first, key_form));
    EXPECT_FALSE(en[i].second.empty());
    EXPECT_FALSE(ru[i].second.empty());
    EXPECT_EQ(placeholders(en[i].second), placeholders(ru[i].second)) << en[i].second << " / " << ru[i].second;
  }
  // Every Russian text that is not a name or a code is actually written in Russian.
  std::size_t same = 0;
  // The comparison adds 1 for a text that is identical in both languages, as title_main is.
  for (std::size_t i = 0; i < en.size(); ++i) same += en[i].second == ru[i].second;
  EXPECT_LE(same, 6u);
}

TEST(StringsTable, TextsTheProgramLooksUp) {
  // These texts are compared with their placeholders unfilled, because ui_text returns the stored
  // wording. A change of wording in i18n.json has to be repeated here.
  const std::map<std::string, std::string> english = {
      {"title_main", "Lumen Quokkas"},
      {"tray_ready", "Ready: hold {key} and speak"},
      {"tray_open", "Open Lumen Quokkas"},
      {"tray_problem", "Report a problem…"},
      {"tray_report", "Send an error report"},
      {"tray_quit", "Quit Lumen Quokkas"},
      {"tray_update", "Update to version {version}"},
      {"handsfree_silence", "Hands-free stopped: nothing was said for 30 seconds."},
      {"mic_open_failed", "The microphone did not open: {error}"},
      {"mic_no_signal", "The microphone gives no sound: check that it is not muted and that the right microphone "
                        "is selected in the sound settings."},
      {"password_field", "Password field: the text wasn't pasted or saved"},
      {"cloud_offline_no_model", "No connection to the cloud, and the offline model is not downloaded."},
      {"cloud_failed", "Cloud recognition failed."},
      {"cloud_in_use", "Dictation is already running on another device. Wait until it finishes."},
      {"key_reject_esc", "Esc cancels a dictation, it cannot be the dictation key."},
      {"key_reject_toggle", "{key} switches a mode on and off and cannot be held: pick another key."},
      {"key_reject_system", "{key} is taken by the system: pick another key."},
      {"key_reject_paste", "{key} is how the text is pasted: pick another key."},
      {"key_confirm_types", "{key} will stop typing in other apps while Lumen Quokkas runs."},
      {"key_confirm_shortcut", "{key} will stop working as a shortcut in other apps."},
      {"net_error", "Can't reach the server. Check your internet connection and try again."},
  };
  for (const auto& [key, text] : english) EXPECT_EQ(ui_text(UiLang::En, key), text) << key;
  // For these keys the wording is left open. Getting back something other than the key proves that
  // an entry exists in both languages.
  for (const char* key : {"mic_denied", "mic_stopped", "mic_stopped_nothing", "model_damaged", "model_load_failed",
                          "model_err_space", "model_err_http", "model_err_corrupt", "model_err_cancelled",
                          "model_err_other", "model_err_offline", "hotkey_conflict", "hotkey_failed_linux",
                          "hotkey_reason_no_display", "hotkey_reason_no_record", "google_err_failed",
                          "problem_bad_email", "problem_short", "tray_hotkey_failed", "tray_no_model"}) {
    EXPECT_NE(ui_text(UiLang::En, key), key);
    EXPECT_NE(ui_text(UiLang::Ru, key), key);
  }
  EXPECT_EQ(ui_text(UiLang::Ru, "tray_quit"), "Выйти из Lumen Quokkas");
  EXPECT_EQ(ui_text(UiLang::Ru, "tray_ready"), "Готов: зажмите {key} и говорите");
  EXPECT_EQ(ui_text(UiLang::Ru, "title_main"), "Lumen Quokkas");

  // The reasons given for a dictation key, in Russian.
  const std::map<std::string, std::string> russian_key_reasons = {
      {"key_reject_esc", "Esc отменяет диктовку, его нельзя назначить."},
      {"key_reject_toggle", "{key} — переключатель, его нельзя удерживать: выберите другую клавишу."},
      {"key_reject_system", "{key} занято системой: выберите другую клавишу."},
      {"key_reject_paste", "{key} нужно для вставки текста: выберите другую клавишу."},
      {"key_confirm_types", "{key} перестанет печатать в других программах, пока работает Lumen Quokkas."},
      {"key_confirm_shortcut", "{key} перестанет работать как сочетание в других программах."},
  };
  for (const auto& [key, text] : russian_key_reasons) EXPECT_EQ(ui_text(UiLang::Ru, key), text) << key;
}

TEST(StringsTable, Lookups) {
  for (UiLang lang : {UiLang::En, UiLang::Ru, UiLang::System}) {
    EXPECT_EQ(ui_text(lang, "no_such_key"), "no_such_key");
    EXPECT_EQ(ui_text(lang, ""), "");
    // The fallback text is filled like a stored one, so the placeholder inside an unknown key is
    // replaced too.
    EXPECT_EQ(ui_text_with_key(lang, "no_such_{key}", "F9"), "no_such_F9");
  }
  // System is resolved before a lookup; anything but Russian reads the English table.
  EXPECT_EQ(&ui_strings_for(UiLang::System), &ui_strings_for(UiLang::En));

  // The how-to line names the key twice; both are filled.
  const std::string how = ui_text(UiLang::En, "how_to");
  // Without two placeholders the checks below would not show that repeated ones are filled.
  ASSERT_EQ(placeholders(how).count("{key}"), 2u);
  const std::string filled = ui_text_with_key(UiLang::En, "how_to", "Right Alt");
  EXPECT_EQ(filled.find("{key}"), std::string::npos);
  // One call must fill both places. The outer replacement then finds nothing left; had the first
  // call filled one place, an "x" would appear in the expected text.
  EXPECT_EQ(filled, replace_placeholder(replace_placeholder(how, "{key}", "Right Alt"), "{key}", "x"));
  EXPECT_EQ(ui_text_with_key(UiLang::Ru, "tray_handsfree", "правый Alt"), "Слушаю… нажмите правый Alt, чтобы закончить");

  // A label that itself looks like the placeholder is inserted once, not expanded again.
  EXPECT_EQ(replace_placeholder("{key}+{key}", "{key}", "{key}{key}"), "{key}{key}+{key}{key}");
  // An empty value removes the placeholder but not the spaces around it, so two remain.
  EXPECT_EQ(replace_placeholder("a {error} b", "{error}", ""), "a  b");
}

TEST(StringsTable, ConcurrentFirstLookups) {
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized afterwards: each thread writes its own element,
  // so no lock is needed. The index is captured by value because the loop goes on changing it.
  std::vector<std::string> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = ui_text(i % 2 ? UiLang::Ru : UiLang::En, "tray_quit"); });
  // Joining first makes the writes visible here and keeps the captured vector alive while the
  // threads use it.
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < seen.size(); ++i)
    EXPECT_EQ(seen[i], i % 2 ? "Выйти из Lumen Quokkas" : "Quit Lumen Quokkas");
}

}  // namespace
}  // namespace talvex
