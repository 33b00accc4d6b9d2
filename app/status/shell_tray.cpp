/*
 * Keeps the tray's menu items as a list and hands the whole menu to the tray icon again after each
 * change of text or visibility. create_app_tray fills the list and sends clicks, by item id, to
 * on_tray_menu_event.
 */
#include "app/status/shell_tray.h"

#include "config/app_context.h"
#include "core/strings/ui_strings.h"

namespace talvex {

bool ShellTrayHandles::set_item_text(const std::string& id, const std::string& text) {
  // The update item lives outside items_, so its text can change while it is hidden.
  if (id == "update") {
    update_.text = text;
  } else {
    for (auto& item : items_)
      if (item.id == id) item.text = text;
  }
  tray_->set_menu(menu());
  return true;
}

bool ShellTrayHandles::show_update_item(bool shown) {
  shown_ = shown;
  tray_->set_menu(menu());
  return true;
}

std::vector<TrayItem> ShellTrayHandles::menu() const {
  std::vector<TrayItem> out = items_;
  // The offset puts the update item before open, and needs at least two entries in items_.
  if (shown_) out.insert(out.begin() + 2, update_);
  return out;
}

Result<std::shared_ptr<ShellTrayHandles>> create_app_tray(AppHandle& app, Shared& shared) {
  const UiLang lang = current_ui_lang(shared);
  const std::string label = hotkey_label(current_hotkey(shared), lang);
  std::vector<TrayItem> items = {
      {"status", ui_text_with_key(lang, "tray_ready", label), false, false},
      {"", "", false, true},
      {"open", ui_text(lang, "tray_open"), true, false},
      {"problem", ui_text(lang, "tray_problem"), true, false},
      {"report", ui_text(lang, "tray_report"), true, false},
      {"quit", ui_text(lang, "tray_quit"), true, false},
  };
  TrayItem update{"update", ui_text(lang, "tray_update"), true, false};
  // The click handler holds app by reference and shared by raw pointer, so both must outlive the
  // tray.
  Shared* raw = &shared;
  auto tray = Tray::create("talvex", tray_icon_png(TrayIcon::Idle), kProductName,
                           [&app, raw](const std::string& id) { on_tray_menu_event(app, *raw, id); });
  if (!tray) return std::unexpected(tray.error());
  (*tray)->set_menu(items);
  return std::make_shared<ShellTrayHandles>(std::move(*tray), std::move(items), std::move(update));
}

}  // namespace talvex
