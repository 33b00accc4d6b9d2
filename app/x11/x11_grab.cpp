#include "app/x11/x11_grab.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/hotkey/matcher.h"
#include "core/hotkey/x11_keycodes.h"
#include "core/log/applog.h"

namespace talvex {
namespace {

std::string describe_x_error(const xcb_generic_error_t& e, std::uint16_t mask) {
  std::string name = e.error_code == 10 ? "BadAccess" : e.error_code == 2 ? "BadValue" : "X error";
  return name + " (code " + std::to_string(e.error_code) + ") for modifiers " + std::to_string(mask);
}

// Errors of an ungrab are of no interest: the grab is gone either way.
void ungrab(xcb_connection_t* c, xcb_window_t root, std::uint8_t keycode) {
  std::free(xcb_request_check(c, xcb_ungrab_key_checked(c, keycode, root, XCB_MOD_MASK_ANY)));
}

class Grabber {
 public:
  Grabber(xcb_connection_t* c, xcb_window_t root, GrabReport report) : c_(c), root_(root), report_(std::move(report)) {}

  void grab(const Hotkey& hk) {
    if (grabbed_) {
      ungrab(c_, root_, *grabbed_);
      grabbed_.reset();
    }
    // A lone modifier would also swallow every shortcut that uses it: never grabbed.
    if (is_lone_modifier(hk)) return report(std::nullopt);
    const auto text = hotkey_to_string(hk);
    auto keycode = x11_keycode(hk.key, hk.code);
    if (!keycode) {
      log_line("talvex: hotkey: no X keycode for " + text);
      return report(std::nullopt);
    }
    for (std::uint16_t mask : x11_grab_masks(hk.mods)) {
      std::string failure;
      if (xcb_connection_has_error(c_)) {
        failure = "the X connection failed";
      } else if (auto* err = xcb_request_check(
                     c_, xcb_grab_key_checked(c_, 0, root_, mask, *keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC))) {
        failure = describe_x_error(*err, mask);
        std::free(err);
      }
      if (!failure.empty()) {
        log_line("talvex: hotkey: X grab of " + text + " failed: " + failure);
        ungrab(c_, root_, *keycode);
        log_line("talvex: hotkey: " + text + " is held by another app, our grabs rolled back");
        return report(hk);
      }
    }
    log_line("talvex: hotkey: " + text + " kept from other apps (X keycode " + std::to_string(*keycode) + ")");
    grabbed_ = *keycode;
    report(std::nullopt);
  }

  void drain_events() {
    // A grabbed key's presses and releases come to this connection; nobody reads them.
    while (auto* ev = xcb_poll_for_event(c_)) std::free(ev);
  }

 private:
  void report(const std::optional<Hotkey>& conflict) {
    if (report_) report_(conflict);
  }
  xcb_connection_t* c_;
  xcb_window_t root_;
  GrabReport report_;
  std::optional<std::uint8_t> grabbed_;
};

}  // namespace

void x11_grab_thread(Receiver<Hotkey> keys, Hotkey initial, GrabReport report) {
  int screen_no = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen_no);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    log_line("talvex: hotkey: no X display, the key is not kept from other apps");
    while (keys.recv()) {
    }
    return;
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
  Grabber grabber(c, it.data->root, std::move(report));
  grabber.grab(initial);
  xcb_flush(c);
  // One wait for both the X connection (grabbed keys' events to drain) and the channel (a new key),
  // so the thread sleeps while nothing happens.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake >= 0) keys.set_wake_fd(wake);
  while (true) {
    grabber.drain_events();
    auto next = keys.try_recv();
    if (next) {
      grabber.grab(*next);
      xcb_flush(c);
      continue;
    }
    if (next.error() == RecvError::Closed) break;
    if (wake < 0 || xcb_connection_has_error(c)) {
      // Nothing to poll on: wait on the channel alone (a lost X connection has no events left).
      auto got = keys.recv();
      if (!got) break;
      grabber.grab(*got);
      xcb_flush(c);
      continue;
    }
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) > 0 && (fds[1].revents & POLLIN)) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto n = ::read(wake, &count, sizeof count);
    }
  }
  keys.close();
  if (wake >= 0) ::close(wake);
  xcb_disconnect(c);
}

}  // namespace talvex
