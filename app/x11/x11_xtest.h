#pragma once
// Synthetic key presses through XTEST on a connection of our own. Keys are resolved from the live
// keyboard map at every press, so a layout switch between pastes is followed; a key missing from the
// map (Latin "v" under a Cyrillic-only layout) is bound to a spare keycode for as long as we live.
#include <memory>

#include "core/paste/paste_once.h"
#include "core/runtime/error.h"

namespace talvex {

class X11InputSimulator final : public InputSimulatorPort {
 public:
  static Result<std::unique_ptr<X11InputSimulator>> open();
  ~X11InputSimulator() override;
  X11InputSimulator(const X11InputSimulator&) = delete;
  X11InputSimulator& operator=(const X11InputSimulator&) = delete;

  Result<void> press(SimKey k) override;
  Result<void> release(SimKey k) override;
  Result<void> click(SimKey k) override;

  struct Impl;

 private:
  explicit X11InputSimulator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvex
