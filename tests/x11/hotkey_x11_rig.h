#pragma once
// The dictation key's machinery on the test's own X server: the real listener thread and, when
// asked, the real grab thread, with the messages and log lines they produce.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/x11/x11_grab.h"
#include "app/x11/x11_key_listener.h"
#include "app/x11/x11_keys.h"
#include "app/hotkey/hotkey_thread.h"
#include "core/hotkey/hotkey_messages.h"
#include "tests/support/recording_app_handle.h"
#include "tests/support/test_util.h"

namespace talvex::test {

// Sends raw keycodes through XTEST: "+108" down, "-108" up, "b1" a click.
inline void xtest_keys(const std::vector<std::string>& args) {
  std::vector<std::string> argv{(binary_dir() / "tests" / "xtest_keys").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_process(argv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

inline std::string english_text(UiLang, std::string_view key) {
  if (key == "key_reject_esc") return "Esc cancels a dictation, it cannot be the dictation key.";
  return std::string(key);
}

struct HotkeyRig {
  RecordingAppHandle app;
  std::shared_ptr<ProblemSlot> problem = std::make_shared<ProblemSlot>();
  std::shared_ptr<HotkeyListener> listener;
  Receiver<HotkeyEvent> dictation_rx;
  HotkeyMsgCallback on_message;
  X11KeyListenerControl control;
  std::thread listener_thread;
  std::thread grab_thread;

  explicit HotkeyRig(Hotkey key, bool with_grab = false) {
    auto [dtx, drx] = make_channel<HotkeyEvent>();
    dictation_rx = std::move(drx);
    auto [gtx, grx] = make_channel<Hotkey>();
    listener = std::make_shared<HotkeyListener>(std::move(gtx), problem, key, std::make_unique<X11KeymapConnection>());
    on_message = make_hotkey_message_handler(HotkeyMessageHooks{
        // Weak, so that dropping the listener closes the grab channel and ends the grab thread.
        dtx, &app, [w = std::weak_ptr<HotkeyListener>(listener)] { return w.lock(); }, [] { return false; }, [] {}, [] { return UiLang::En; },
        english_text});
    if (with_grab) {
      auto problem_slot = problem;
      auto cb = on_message;
      grab_thread = std::thread([rx = std::move(grx), key, problem_slot, cb]() mutable {
        x11_grab_thread(std::move(rx), key, [&](const std::optional<Hotkey>& c) { report_grab_conflict(*problem_slot, c, cb); });
      });
    }
    listener_thread = std::thread([this] { hotkey_listener(listener, on_message, &control); });
    EXPECT_TRUE(wait_until([&] { return control.recording(); })) << "the listener did not start recording";
  }

  ~HotkeyRig() {
    control.stop();
    listener_thread.join();
    listener.reset();  // closes the grab channel
    on_message = nullptr;
    if (grab_thread.joinable()) grab_thread.join();
  }

  // The next gesture on the dictation channel, waiting generously.
  std::optional<HotkeyEvent> next_gesture() {
    auto g = dictation_rx.recv_timeout(std::chrono::seconds(20));
    if (!g) return std::nullopt;
    return *g;
  }
};

}  // namespace talvex::test
