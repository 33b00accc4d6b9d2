#pragma once
// The status code's tray on the shell's tray icon: the fixed menu (status, separator, open,
// problem, report, quit) plus the update item while an update is offered.
#include <memory>
#include <string>
#include <vector>

#include "app/status/status.h"
#include "core/runtime/error.h"
#include "shell/tray.h"

namespace talvex {

class ShellTrayHandles final : public TrayHandles {
 public:
  ShellTrayHandles(std::unique_ptr<Tray> tray, std::vector<TrayItem> items, TrayItem update)
      : tray_(std::move(tray)), items_(std::move(items)), update_(std::move(update)) {}

  bool set_item_text(const std::string& id, const std::string& text) override;
  bool show_update_item(bool shown) override;
  void set_tooltip(const std::string& text) override { tray_->set_tooltip(text); }
  bool set_icon_png(std::span<const unsigned char> png) override { return tray_->set_icon(png).has_value(); }
  Tray& tray() { return *tray_; }

 private:
  std::vector<TrayItem> menu() const;
  std::unique_ptr<Tray> tray_;
  std::vector<TrayItem> items_;  // status, separator, open, problem, report, quit
  TrayItem update_;
  bool shown_ = false;
};

// The tray of the start-up: items in the current language with the dictation key's label, the idle
// image, clicks going to on_tray_menu_event. Main thread only.
Result<std::shared_ptr<ShellTrayHandles>> create_app_tray(AppHandle& app, Shared& shared);

}  // namespace talvex
