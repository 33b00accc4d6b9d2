#pragma once
// The status record built from the shared state, the tray that follows it, and the small accessors
// both use.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "app/state/shared.h"
#include "core/hotkey/hotkey_model.h"
#include "core/runtime/app_handle.h"
#include "core/status/status_view.h"
#include "core/status/tray_icons.h"
#include "core/status/tray_view.h"

namespace talvex {

// English or Russian, never system.
UiLang current_ui_lang(const Shared& shared);
// The listener's key when it runs; otherwise the settings' key, or the default key.
Hotkey current_hotkey(const Shared& shared);
// A stored sign-in, a cached profile and the engine setting cloud.
bool cloud_usable(const Shared& shared);
std::optional<UpdateProgress> update_view(const Shared& shared);
// The page's text for the listener's problem; none without one.
std::optional<std::string> hotkey_failure_text(const Shared& shared, UiLang lang, bool* broken = nullptr);

StatusView build_status(const Shared& shared);
// Rebuilds the tray from the shared state, posts it to the main thread, then emits "status".
void refresh_tray(AppHandle& app, Shared& shared);
// Stores the partial text of dictation number `dictation` and emits "status"; a text that arrives
// after that dictation ended (the number moved on) is dropped.
void set_partial_text(AppHandle& app, Shared& shared, std::uint64_t dictation, std::string text);
// Clears the partial text and ends its dictation's right to set one; returns the next number.
std::uint64_t clear_partial_text(Shared& shared);
void emit_status(AppHandle& app, const Shared& shared);
TrayView tray_view_for(const Shared& shared);

// The shell's tray as the application drives it (main thread only).
class TrayHandles {
 public:
  virtual ~TrayHandles() = default;
  // Item ids: "status", "open", "problem", "report", "quit", "update".
  virtual bool set_item_text(const std::string& id, const std::string& text) = 0;
  // Puts the update item into the menu at position 2, or takes it out.
  virtual bool show_update_item(bool shown) = 0;
  virtual void set_tooltip(const std::string& text) = 0;
  virtual bool set_icon_png(std::span<const unsigned char> png) = 0;
  bool update_shown = false;
};

void apply_tray_view(TrayHandles& tray, const TrayView& view);

// Tray menu clicks (main thread).
void on_tray_menu_event(AppHandle& app, Shared& shared, const std::string& id);
void tray_problem_action(AppHandle& app, Shared& shared);

}  // namespace talvex
