/*
 * Sets values in one Shared, has refresh_tray rebuild the menu from them and compares the item
 * texts, first in English and then in Russian. The same Shared, app handle and tray serve the
 * whole test, so each step starts from the state the last one left. At the end, clicks are sent by
 * item id, and their effects are read back from the recording app handle and from Shared.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "app/state/shared.h"
#include "app/status/shell_tray.h"
#include "tests/support/recording_app_handle.h"

using namespace talvex;

namespace {
std::shared_ptr<Shared> fresh() {
  SharedInit init;
  init.reports_dir = "/tmp/r";
  init.recordings_dir = "/tmp/h";
  init.settings.ui_lang = UiLang::En;
  return std::make_shared<Shared>(std::move(init));
}

// A separator becomes "-", so one vector comparison checks wording, order and grouping together.
std::vector<std::string> texts(const Tray& tray) {
  std::vector<std::string> out;
  for (const auto& item : tray.items()) out.push_back(item.separator ? "-" : item.text);
  return out;
}
}  // namespace

// The real tray menu follows the state through refresh_tray, and its clicks reach the application.
TEST(AppTray, MenuFollowsTheStateAndClicksAct) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  auto shared = fresh();
  test::RecordingAppHandle app;
  auto handles = create_app_tray(app, *shared);
  ASSERT_TRUE(handles) << handles.error().full();
  // refresh_tray is passed no tray, so the handles go into Shared before the first refresh.
  shared->tray.set(*handles);
  Tray& tray = (*handles)->tray();
  EXPECT_EQ(texts(tray), (std::vector<std::string>{"Ready: hold " + hotkey_label(Hotkey::default_key(), UiLang::En) + " and speak", "-", "Open Lumen Quokkas",
                                                    "Report a problem…", "Send an error report", "Quit Lumen Quokkas"}));

  shared->phase.set(Phase::NoModel);
  refresh_tray(app, *shared);
  EXPECT_EQ(texts(tray)[0], "Speech model not downloaded");
  ASSERT_EQ(app.events_named("status").size(), 1u);

  shared->update_progress.set(UpdateProgress{"0.2.0", std::nullopt, 0, 0, false, false});
  shared->settings.with([](Settings& s) { s.ui_lang = UiLang::Ru; });
  shared->phase.set(Phase::Ready);
  refresh_tray(app, *shared);
  auto ru = texts(tray);
  // The six items from before plus the update item, which takes index 2 after the status line and
  // the separator.
  ASSERT_EQ(ru.size(), 7u);
  EXPECT_EQ(ru[0], "Готов: зажмите " + hotkey_label(Hotkey::default_key(), UiLang::Ru) + " и говорите");
  EXPECT_EQ(ru[2], "Обновить до версии 0.2.0") << "the update item sits right after the separator";
  EXPECT_EQ(ru[3], "Открыть Lumen Quokkas");

  shared->update_progress.set(std::nullopt);
  refresh_tray(app, *shared);
  EXPECT_EQ(texts(tray).size(), 6u);

  tray.activate("open");
  EXPECT_EQ(app.windows_shown(), 1);
  tray.activate("problem");
  EXPECT_TRUE(shared->problem_open.load());
  // The count adds up: "open" made it 1 and "problem" makes it 2.
  EXPECT_EQ(app.windows_shown(), 2);
  tray.activate("quit");
  EXPECT_EQ(app.exit_codes(), std::vector<int>{0});
}
