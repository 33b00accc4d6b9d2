#pragma once
// The tray icon: an indicator from libayatana-appindicator3 (or the older libappindicator3), loaded at
// run time so the program still starts where neither is installed. Main thread only.
//
// Its images are files in a private folder of the runtime folder, or of the next place that can take
// them (tray_icon_places). The folder is locked while the tray lives and removed with it; folders of
// programs that ended without removing theirs (a crash, a kill) are no longer locked and go when the
// next tray is created in that place.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/runtime/error.h"

typedef struct _GtkWidget GtkWidget;

namespace talvex {

struct TrayItem {
  std::string id;
  std::string text;
  bool enabled = true;
  bool separator = false;  // id and text unused
  bool operator==(const TrayItem&) const = default;
};

// Where the icon folder may go, in order: the runtime folder (XDG_RUNTIME_DIR, or the cache folder
// when that is not set), the cache folder, the temporary folder; each place once.
std::vector<std::string> tray_icon_places();

class Tray {
 public:
  using ClickHandler = std::function<void(const std::string& item_id)>;

  // The first library of the list that loads; the id names the indicator on the bus. The icon folder
  // goes into the first of the places that takes it with the first image; when none does, the error
  // of the last one is returned.
  static Result<std::unique_ptr<Tray>> create(const std::string& id, std::span<const std::uint8_t> png,
                                              const std::string& tooltip, ClickHandler on_click,
                                              const std::vector<std::string>& places = tray_icon_places());
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Replaces the menu; when only texts or enabled flags changed, the items change in place so an
  // open menu stays open.
  void set_menu(const std::vector<TrayItem>& items);
  Result<void> set_icon(std::span<const std::uint8_t> png);
  void set_tooltip(const std::string& text);
  const std::string& library() const { return library_; }
  const std::vector<TrayItem>& items() const { return items_; }
  // Runs the handler as a click on the item would (menus cannot be clicked without a tray host).
  void activate(const std::string& item_id);
  // The folder of this tray's icon files: "talvex-tray-XXXXXX" in the place that took it.
  const std::string& icon_folder() const { return icon_dir_; }

 private:
  struct Api;
  Tray() = default;
  void rebuild(const std::vector<TrayItem>& items);
  void show_icon();

  void* lib_ = nullptr;
  std::unique_ptr<Api> api_;
  void* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<GtkWidget*> widgets_;
  std::vector<TrayItem> items_;
  ClickHandler on_click_;
  std::string library_;
  std::string icon_dir_;
  int icon_dir_lock_ = -1;  // held open and locked while the tray lives: the folder is in use
  std::string icon_name_;
  std::string icon_file_;
  unsigned icon_serial_ = 0;
};

}  // namespace talvex
