#pragma once
// The global key listener: records every key and mouse event of the X11 desktop through the RECORD
// extension (libXtst), on connections of its own.
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>

#include "core/hotkey/hotkey_listener.h"
#include "core/runtime/error.h"

struct _XDisplay;

namespace talvex {

// Lets another thread see when a listener records and stop it.
class X11KeyListenerControl {
 public:
  X11KeyListenerControl();
  ~X11KeyListenerControl();
  X11KeyListenerControl(const X11KeyListenerControl&) = delete;
  X11KeyListenerControl& operator=(const X11KeyListenerControl&) = delete;

  void stop();
  // The server has started sending recorded events.
  bool recording() const { return recording_.load(); }

 private:
  friend std::expected<void, Error> run_x11_key_listener(const std::function<void(const InputEvent&)>&,
                                                         X11KeyListenerControl*);
  int fd_ = -1;
  std::atomic<bool> recording_{false};
};

// Blocks, handing every key press and release (X keycode), button press and release, wheel step and
// pointer motion to on_event, on the calling thread. Returns only when listening fails, with an
// error whose text names the failure ("MissingDisplay", "RecordExtension", "RecordContext"), or
// successfully once control->stop() was called.
std::expected<void, Error> run_x11_key_listener(const std::function<void(const InputEvent&)>& on_event,
                                                X11KeyListenerControl* control = nullptr);

// One turn of the listener's reading: what arrived on the recording connection is read and every
// recorded event handed to the context's callback. Plain events that reach the connection are dropped.
void process_recorded_data(_XDisplay* data);

}  // namespace talvex
