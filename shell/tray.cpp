#include "shell/tray.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <dlfcn.h>
#include <unistd.h>

#include <gtk/gtk.h>

#include "core/runtime/fs.h"

namespace talvex {

// The handful of indicator functions we call, looked up by name.
struct Tray::Api {
  void* (*create)(const char* id, const char* icon_name, int category);
  void (*set_status)(void* indicator, int status);
  void (*set_menu)(void* indicator, GtkMenu* menu);
  void (*set_icon_full)(void* indicator, const char* icon_name, const char* description);
  void (*set_icon_theme_path)(void* indicator, const char* path);
  void (*set_title)(void* indicator, const char* title);
};

namespace {

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;
const char* const kLibraries[] = {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};

template <class F>
bool bind(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(lib, name));
  return out != nullptr;
}

struct ClickData {
  Tray* tray;
  std::string id;
};

}  // namespace

namespace {

constexpr std::string_view kIconFolderPrefix = "talvex-tray-";

// Removes the files directly in an icon folder (only ours: images), then the folder.
void remove_icon_folder(const std::string& path, int dir_fd) {
  if (DIR* d = ::fdopendir(::dup(dir_fd))) {
    while (dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ::unlinkat(dir_fd, e->d_name, 0);
    ::closedir(d);
  }
  ::rmdir(path.c_str());
}

// Icon folders of this user whose lock nobody holds: their trays are gone.
void sweep_stale_icon_folders(const std::string& base) {
  DIR* d = ::opendir(base.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    if (!std::string_view(e->d_name).starts_with(kIconFolderPrefix)) continue;
    const std::string path = base + "/" + e->d_name;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_uid == ::getuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      remove_icon_folder(path, fd);
    ::close(fd);
  }
  ::closedir(d);
}

// A new icon folder, locked before it takes its final name, so a sweep never sees it unlocked.
Result<std::pair<std::string, int>> make_icon_folder(const std::string& base) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string made = base + "/.talvex-tray-XXXXXX";
    if (!::mkdtemp(made.data())) return std::unexpected(Error("cannot create the tray icon folder", {std::strerror(errno)}));
    int fd = ::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      const std::string final_name = base + "/" + std::string(kIconFolderPrefix) + made.substr(made.size() - 6);
      if (::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, final_name.c_str(), RENAME_NOREPLACE) == 0)
        return std::pair{final_name, fd};
    }
    if (fd >= 0) ::close(fd);
    ::rmdir(made.c_str());
  }
  return fail("cannot create the tray icon folder");
}

}  // namespace

std::vector<std::string> tray_icon_places() {
  std::vector<std::string> places;
  for (const char* dir : {g_get_user_runtime_dir(), g_get_user_cache_dir()})
    if (dir && *dir && std::find(places.begin(), places.end(), dir) == places.end()) places.emplace_back(dir);
  if (std::find(places.begin(), places.end(), temp_dir()) == places.end()) places.push_back(temp_dir());
  return places;
}

Result<std::unique_ptr<Tray>> Tray::create(const std::string& id, std::span<const std::uint8_t> png,
                                           const std::string& tooltip, ClickHandler on_click,
                                           const std::vector<std::string>& places) {
  std::unique_ptr<Tray> tray(new Tray());
  for (const char* name : kLibraries) {
    tray->lib_ = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (tray->lib_) {
      tray->library_ = name;
      break;
    }
  }
  if (!tray->lib_) return fail("no tray library (libayatana-appindicator3 or libappindicator3)");
  auto api = std::make_unique<Api>();
  if (!bind(tray->lib_, "app_indicator_new", api->create) ||
      !bind(tray->lib_, "app_indicator_set_status", api->set_status) ||
      !bind(tray->lib_, "app_indicator_set_menu", api->set_menu) ||
      !bind(tray->lib_, "app_indicator_set_icon_full", api->set_icon_full) ||
      !bind(tray->lib_, "app_indicator_set_icon_theme_path", api->set_icon_theme_path) ||
      !bind(tray->lib_, "app_indicator_set_title", api->set_title))
    return fail("tray library " + tray->library_ + " lacks a function");
  tray->api_ = std::move(api);
  tray->on_click_ = std::move(on_click);

  // The indicator takes icons by name from a folder; ours is private to this process. The first
  // place that takes both the folder and the first image holds them; a place where either fails (no
  // folder can be made there, its disk is full) keeps nothing of ours.
  Error failure("no place for the tray icon");
  for (const std::string& base : places) {
    sweep_stale_icon_folders(base);
    auto folder = make_icon_folder(base);
    if (!folder) {
      failure = folder.error();
      continue;
    }
    tray->icon_dir_ = folder->first;
    tray->icon_dir_lock_ = folder->second;
    // Write the first image before the indicator exists: it is created showing it.
    auto written = tray->set_icon(png);
    if (written) break;
    failure = written.error();
    remove_icon_folder(tray->icon_dir_, tray->icon_dir_lock_);
    ::close(tray->icon_dir_lock_);
    tray->icon_dir_.clear();
    tray->icon_dir_lock_ = -1;
  }
  if (tray->icon_dir_lock_ < 0) return std::unexpected(failure);
  tray->indicator_ = tray->api_->create(id.c_str(), tray->icon_file_.c_str(), kCategoryApplicationStatus);
  if (!tray->indicator_) return fail("cannot create the tray indicator");
  tray->api_->set_icon_theme_path(tray->indicator_, tray->icon_dir_.c_str());
  // With a StatusNotifier host the icon goes by name from the folder; under an XEmbed tray (no host,
  // the library's own status icon) by its file, as the toolkit's icon theme would not see a new file
  // in the folder for a while and show a missing image instead.
  g_signal_connect_data(
      tray->indicator_, "connection-changed",
      G_CALLBACK(+[](GObject*, gboolean, gpointer data) { static_cast<Tray*>(data)->show_icon(); }), tray.get(),
      nullptr, GConnectFlags(0));
  tray->show_icon();
  tray->set_tooltip(tooltip);
  tray->menu_ = gtk_menu_new();
  g_object_ref_sink(tray->menu_);
  tray->api_->set_menu(tray->indicator_, GTK_MENU(tray->menu_));
  tray->api_->set_status(tray->indicator_, kStatusActive);
  return tray;
}

Tray::~Tray() {
  if (indicator_) {
    g_signal_handlers_disconnect_by_data(indicator_, this);
    g_object_unref(indicator_);
  }
  if (menu_) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  if (icon_dir_lock_ >= 0) {
    remove_icon_folder(icon_dir_, icon_dir_lock_);
    ::close(icon_dir_lock_);
  }
  // The library stays loaded: its types stay registered with GObject for the life of the process.
}

Result<void> Tray::set_icon(std::span<const std::uint8_t> png) {
  // A new name per image: the indicator and its host cache icons by name.
  std::string name = "talvex-tray-" + std::to_string(++icon_serial_);
  std::string file = icon_dir_ + "/" + name + ".png";
  if (auto r = atomic_replace(file, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()), 0600);
      !r)
    return std::unexpected(r.error().wrap("tray icon"));
  const std::string old = icon_file_;
  icon_name_ = name;
  icon_file_ = file;
  if (indicator_) show_icon();
  if (!old.empty()) ::unlink(old.c_str());
  return {};
}

void Tray::show_icon() {
  gboolean connected = FALSE;
  g_object_get(indicator_, "connected", &connected, nullptr);
  api_->set_icon_full(indicator_, connected ? icon_name_.c_str() : icon_file_.c_str(), "");
}

void Tray::set_tooltip(const std::string& text) { api_->set_title(indicator_, text.c_str()); }

void Tray::activate(const std::string& item_id) {
  if (on_click_) on_click_(item_id);
}

void Tray::set_menu(const std::vector<TrayItem>& items) {
  bool same_shape = items.size() == items_.size();
  for (std::size_t i = 0; same_shape && i < items.size(); ++i)
    same_shape = items[i].separator == items_[i].separator && items[i].id == items_[i].id;
  if (!same_shape) return rebuild(items);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].separator) continue;
    if (items[i].text != items_[i].text) gtk_menu_item_set_label(GTK_MENU_ITEM(widgets_[i]), items[i].text.c_str());
    if (items[i].enabled != items_[i].enabled) gtk_widget_set_sensitive(widgets_[i], items[i].enabled);
  }
  items_ = items;
}

void Tray::rebuild(const std::vector<TrayItem>& items) {
  for (GtkWidget* w : widgets_) gtk_widget_destroy(w);
  widgets_.clear();
  for (const auto& item : items) {
    GtkWidget* w;
    if (item.separator) {
      w = gtk_separator_menu_item_new();
    } else {
      w = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(w, item.enabled);
      g_signal_connect_data(
          w, "activate",
          G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* d = static_cast<ClickData*>(data);
            d->tray->activate(d->id);
          }),
          new ClickData{this, item.id}, [](gpointer data, GClosure*) { delete static_cast<ClickData*>(data); },
          GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
    gtk_widget_show(w);
    widgets_.push_back(w);
  }
  items_ = items;
  // The indicator exports the menu when it is set; setting it again publishes the new layout.
  api_->set_menu(indicator_, GTK_MENU(menu_));
}

}  // namespace talvex
