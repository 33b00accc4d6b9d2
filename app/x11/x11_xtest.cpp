#include "app/x11/x11_xtest.h"

#include <chrono>
#include <thread>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <optional>
#include <vector>

namespace talvex {

namespace {

// Time the focused client gets to take in a key binding we just made.
constexpr auto kRebindSettle = std::chrono::milliseconds(100);

constexpr xcb_keysym_t kKeysymControlL = 0xffe3;
constexpr xcb_keysym_t kKeysymShiftL = 0xffe1;
constexpr xcb_keysym_t kKeysymV = 0x0076;
constexpr xcb_keysym_t kKeysymInsert = 0xff63;

xcb_keysym_t keysym_of(SimKey k) {
  switch (k) {
    case SimKey::Control: return kKeysymControlL;
    case SimKey::Shift: return kKeysymShiftL;
    case SimKey::V: return kKeysymV;
    case SimKey::Insert: return kKeysymInsert;
  }
  return kKeysymV;
}

}  // namespace

struct X11InputSimulator::Impl {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = XCB_NONE;
  xcb_keycode_t min_code = 8, max_code = 255;
  // A spare keycode we bound to a keysym the layout lacks; unbound again when we go.
  std::optional<xcb_keycode_t> scratch;
  xcb_keysym_t scratch_sym = 0;
  std::uint8_t scratch_width = 0;

  ~Impl() {
    if (!c) return;
    if (scratch && !xcb_connection_has_error(c)) {
      std::vector<xcb_keysym_t> none(scratch_width, 0);
      xcb_change_keyboard_mapping(c, 1, *scratch, scratch_width, none.data());
      std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    xcb_disconnect(c);
  }

  Result<xcb_keycode_t> resolve(xcb_keysym_t sym) {
    std::uint8_t count = static_cast<std::uint8_t>(max_code - min_code + 1);
    xcb_generic_error_t* err = nullptr;
    auto* reply = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, min_code, count), &err);
    if (!reply) {
      std::free(err);
      return fail("cannot read the keyboard map");
    }
    int width = reply->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    int codes = width ? xcb_get_keyboard_mapping_keysyms_length(reply) / width : 0;
    // The lowest column wins (the key's plain symbol before its shifted one and other groups), so
    // Control_L is found where it is the plain symbol.
    std::optional<xcb_keycode_t> found, spare;
    for (int col = 0; col < width && !found; ++col)
      for (int i = 0; i < codes && !found; ++i)
        if (syms[i * width + col] == sym) found = static_cast<xcb_keycode_t>(min_code + i);
    if (!found && scratch && scratch_sym == sym) found = scratch;
    if (!found) {
      for (int i = codes - 1; i >= 0 && !spare; --i) {
        bool empty = true;
        for (int col = 0; col < width; ++col) empty = empty && syms[i * width + col] == 0;
        if (empty) spare = static_cast<xcb_keycode_t>(min_code + i);
      }
    }
    std::free(reply);
    if (found) return *found;
    if (!spare || width == 0) return fail("no keycode for keysym " + std::to_string(sym));
    std::vector<xcb_keysym_t> bind(static_cast<std::size_t>(width), 0);
    bind[0] = sym;
    if (width > 1) bind[1] = sym;
    xcb_change_keyboard_mapping(c, 1, *spare, static_cast<std::uint8_t>(width), bind.data());
    if (scratch && *scratch != *spare) {
      std::vector<xcb_keysym_t> none(static_cast<std::size_t>(width), 0);
      xcb_change_keyboard_mapping(c, 1, *scratch, static_cast<std::uint8_t>(width), none.data());
    }
    scratch = spare;
    scratch_sym = sym;
    scratch_width = static_cast<std::uint8_t>(width);
    // Other clients learn of the new binding from a mapping notice they handle in their own time;
    // a key sent before that reaches them as no symbol at all. The server has the change once our
    // round trip returns; the short pause gives the focused client its turn.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    std::this_thread::sleep_for(kRebindSettle);
    return *spare;
  }

  Result<void> fake(std::uint8_t type, SimKey k) {
    if (xcb_connection_has_error(c)) return fail("X connection lost");
    auto code = resolve(keysym_of(k));
    if (!code) return std::unexpected(code.error());
    auto cookie = xcb_test_fake_input_checked(c, type, *code, XCB_CURRENT_TIME, root, 0, 0, 0);
    if (xcb_generic_error_t* err = xcb_request_check(c, cookie)) {
      int code_no = err->error_code;
      std::free(err);
      return fail("XTEST request failed with X error " + std::to_string(code_no));
    }
    if (xcb_connection_has_error(c)) return fail("X connection lost");
    return {};
  }
};

X11InputSimulator::X11InputSimulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11InputSimulator::~X11InputSimulator() = default;

Result<std::unique_ptr<X11InputSimulator>> X11InputSimulator::open() {
  auto impl = std::make_unique<Impl>();
  int screen_no = 0;
  impl->c = xcb_connect(nullptr, &screen_no);
  if (xcb_connection_has_error(impl->c)) return fail("cannot open the X display");
  const xcb_setup_t* setup = xcb_get_setup(impl->c);
  auto it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return fail("no X screen");
  impl->root = it.data->root;
  impl->min_code = setup->min_keycode;
  impl->max_code = setup->max_keycode;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(impl->c, &xcb_test_id);
  if (!ext || !ext->present) return fail("the X server has no XTEST extension");
  return std::unique_ptr<X11InputSimulator>(new X11InputSimulator(std::move(impl)));
}

Result<void> X11InputSimulator::press(SimKey k) { return impl_->fake(XCB_KEY_PRESS, k); }
Result<void> X11InputSimulator::release(SimKey k) { return impl_->fake(XCB_KEY_RELEASE, k); }
Result<void> X11InputSimulator::click(SimKey k) {
  if (auto r = press(k); !r) return r;
  return release(k);
}

}  // namespace talvex
