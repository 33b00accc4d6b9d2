// Cost of one desktop key event on talvex-hotkey: the keycode lookup, the locks and the matcher,
// for ordinary typing while the dictation key is up (the common case: every keystroke passes here).
#include <benchmark/benchmark.h>

#include "core/hotkey/gesture.h"
#include "core/hotkey/hotkey_listener.h"

using namespace talvex;

static void BM_KeyEventWhileTyping(benchmark::State& state) {
  auto [tx, rx] = make_channel<Hotkey>();
  HotkeyListener listener(std::move(tx), nullptr, Hotkey::default_key(), nullptr);
  HotkeyMsgCallback none;
  const std::uint32_t codes[] = {38, 39, 40, 41, 50, 65, 22, 36};
  std::size_t i = 0;
  for (auto _ : state) {
    std::uint32_t code = codes[i++ % 8];
    on_key_event(listener, {InputEvent::KeyDown, code}, none);
    on_key_event(listener, {InputEvent::KeyUp, code}, none);
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_KeyEventWhileTyping);

static void BM_GestureMachineStep(benchmark::State& state) {
  GestureMachine m;
  Instant t{};
  for (auto _ : state) {
    t += std::chrono::milliseconds(400);
    benchmark::DoNotOptimize(m.handle_event(HotkeyEvent::Press, false, t));
    t += std::chrono::milliseconds(400);
    benchmark::DoNotOptimize(m.handle_event(HotkeyEvent::Release, false, t));
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_GestureMachineStep);
