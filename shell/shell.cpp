#include "shell/shell.h"

#include <clocale>
#include <malloc.h>

#include <future>
#include <thread>
#include <unistd.h>

#include <gtk/gtk.h>

#include "core/log/applog.h"
#include "core/runtime/library_pages.h"
#include "core/runtime/panic.h"
#include "core/runtime/thread.h"
#include "shell/color_scheme.h"
#include "shell/page.h"
#include "shell/page_module.h"
#include "shell/single_instance.h"

namespace talvex {

namespace {

std::thread::id g_main_thread;

struct DestroyData {
  ShellApp* app;
  std::string label;
};

void set_default_icon(const RgbaImage& icon) {
  if (icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4 || icon.width == 0) return;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                            static_cast<int>(icon.height), static_cast<int>(icon.width) * 4);
  gtk_window_set_default_icon(pb);
  g_object_unref(pb);
  g_bytes_unref(bytes);
}

// Shows a window back on screen: centred when no monitor holds its centre, unminimised, shown and
// focused. Each step stands alone; a failing query skips only its own step.
void reveal_window(GtkWidget* widget) {
  GtkWindow* win = GTK_WINDOW(widget);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  GdkDisplay* display = gtk_widget_get_display(widget);
  if (gdk && display && gtk_widget_get_mapped(widget)) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    int scale = gdk_window_get_scale_factor(gdk);
    ScreenRect outer{frame.x * scale, frame.y * scale, frame.width * scale, frame.height * scale};
    std::vector<ScreenRect> monitors;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle g;
      gdk_monitor_get_geometry(m, &g);
      int s = gdk_monitor_get_scale_factor(m);
      monitors.push_back({g.x * s, g.y * s, g.width * s, g.height * s});
    }
    if (!monitors.empty() && window_off_screen(outer, monitors)) {
      log_line("talvex: window was off screen, centred");
      GdkMonitor* m = gdk_display_get_primary_monitor(display);
      if (!m) m = gdk_display_get_monitor(display, 0);
      GdkRectangle g;
      gdk_monitor_get_geometry(m, &g);
      gtk_window_move(win, g.x + (g.width - frame.width) / 2, g.y + (g.height - frame.height) / 2);
    }
    if (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) gtk_window_deiconify(win);
  }
  gtk_widget_show_all(widget);
  gtk_window_present(win);
}

// GTK takes the whole locale from the environment; numbers the program writes (log lines, stored
// records) keep the decimal point whatever the language, so the numeric part goes back to "C".
bool init_gtk(int* argc, char*** argv) {
  static bool opened = false;  // main thread
  const LoadedLibraries before = opened ? LoadedLibraries{} : loaded_libraries();
  if (!gtk_init_check(argc, argv)) return false;
  std::setlocale(LC_NUMERIC, "C");
  // The first GTK program on a display probes its GL drivers while opening it (tens of megabytes of
  // their code made resident); a program in the tray has no use for that code until a window needs
  // it, when it comes back from the page cache.
  if (!opened) (void)release_library_pages_since(before);
  opened = true;
  return true;
}

// With no window left, the heap the page and the engine used is mostly free but still held by the
// allocator, and the engine's code stays mapped; hand both back once the loop is idle (the engine
// drops its last objects from callbacks queued behind the window's destruction).
void give_back_memory() {
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer) -> gboolean {
        malloc_trim(0);
        (void)release_page_module_pages();
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

}  // namespace

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

bool window_off_screen(const ScreenRect& window, const std::vector<ScreenRect>& monitors) {
  long cx = static_cast<long>(window.x) + static_cast<long>(static_cast<unsigned>(window.width) / 2);
  long cy = static_cast<long>(window.y) + static_cast<long>(static_cast<unsigned>(window.height) / 2);
  for (const auto& m : monitors)
    if (m.x <= cx && cx < static_cast<long>(m.x) + m.width && m.y <= cy && cy < static_cast<long>(m.y) + m.height)
      return false;
  return true;
}

ShellApp::ShellApp(ShellSpec spec) : spec_(std::move(spec)) {
  if (!init_gtk(nullptr, nullptr)) fatal("cannot open the display");
  g_main_thread = std::this_thread::get_id();
  loop_ = g_main_loop_new(nullptr, FALSE);
  set_default_icon(spec_.context.default_window_icon);
  follow_desktop_color_scheme();
}

ShellApp::~ShellApp() {
  for (auto& [label, w] : windows_) w.page->shut();
  g_main_loop_unref(loop_);
}

void ShellApp::post_main(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void ShellApp::emit(std::string_view event, std::string payload_json) {
  std::lock_guard lock(live_mu_);
  for (auto& [label, page] : live_) page->emit(std::string(event), payload_json);
}

void ShellApp::show_window() { open_window("main"); }

void ShellApp::refresh_tray() {
  if (spec_.refresh_tray) spec_.refresh_tray(*this);
}

void ShellApp::exit(int code) {
  post_main([this, code] { request_exit(code); });
}

bool ShellApp::has_window(const std::string& label) const {
  std::lock_guard lock(live_mu_);
  return live_.contains(label);
}

void ShellApp::open_window(const std::string& label) {
  if (has_window(label)) {
    post_main([this, label] {
      auto it = windows_.find(label);
      if (it != windows_.end()) {
        reveal_window(it->second.gtk);
      } else {
        open_window(label);  // closed meanwhile: create it anew
      }
    });
    return;
  }
  if (creating_.exchange(true)) return;  // a creation is under way
  auto t = try_spawn_thread("talvex-window", [this, label] {
    create_main_window(label);
    creating_ = false;
  });
  if (!t) creating_ = false;
}

void ShellApp::create_main_window(const std::string& label) {
  if (on_main_thread()) return build_window(label);
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  post_main([this, label, done] {
    build_window(label);
    done->set_value();
  });
  fut.wait();
}

void ShellApp::build_window(const std::string& label) {
  if (auto it = windows_.find(label); it != windows_.end()) return reveal_window(it->second.gtk);
  // The web engine is opened here, the first time a window is built, not at start.
  auto factory = load_page_module(spec_.page_module);
  if (!factory) {
    log_line("talvex: window " + label + ": cannot load the web view: " + factory.error().full());
    return;
  }
  std::shared_ptr<Page> page;
  const std::string page_label = label;
  (*factory)(&spec_.context, this, spec_.dispatcher.get(), &page_label, &page);
  if (!page) {
    log_line("talvex: window " + label + ": cannot create the web view");
    return;
  }
  std::string title = spec_.window_title ? spec_.window_title() : spec_.context.config.product_name;
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!win) {
    log_line("talvex: window " + label + ": cannot create the window");
    return;
  }
  gtk_window_set_title(GTK_WINDOW(win), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), 480, 720);
  gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  page->start();
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(page->widget()));
  g_signal_connect_data(
      win, "destroy",
      G_CALLBACK(+[](GtkWidget*, gpointer data) {
        auto* d = static_cast<DestroyData*>(data);
        d->app->on_window_destroyed(d->label);
      }),
      new DestroyData{this, label}, [](gpointer data, GClosure*) { delete static_cast<DestroyData*>(data); },
      GConnectFlags(0));
  windows_[label] = Window{win, page};
  {
    std::lock_guard lock(live_mu_);
    live_[label] = page;
  }
  log_line("talvex: window " + label + " built");
  reveal_window(win);
}

void ShellApp::on_window_destroyed(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  auto page = std::move(it->second.page);
  windows_.erase(it);
  {
    std::lock_guard lock(live_mu_);
    live_.erase(label);
  }
  page->shut();
  page.reset();
  if (spec_.on_window_destroyed) spec_.on_window_destroyed(*this, label);
  if (windows_.empty() && !exiting_) request_exit(std::nullopt);
  if (windows_.empty()) give_back_memory();
}

GtkWidget* ShellApp::window(const std::string& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.gtk;
}

Page* ShellApp::page(const std::string& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.page.get();
}

void ShellApp::set_window_title(const std::string& label, std::string title) {
  post_main([this, label, title = std::move(title)] {
    if (auto* w = window(label)) gtk_window_set_title(GTK_WINDOW(w), title.c_str());
  });
}

void ShellApp::run_event(RunEvent& ev) {
  if (spec_.on_run_event) spec_.on_run_event(*this, ev);
}

void ShellApp::request_exit(std::optional<int> code) {
  RunEvent ev{RunEvent::Kind::ExitRequested, code};
  run_event(ev);
  if (ev.prevented) return;
  exit_code_ = code.value_or(0);
  g_main_loop_quit(loop_);
}

void ShellApp::second_instance(std::vector<std::string> args, std::string cwd) {
  if (spec_.on_second_instance) spec_.on_second_instance(*this, std::move(args), std::move(cwd));
}

int ShellApp::run() {
  if (spec_.setup) spec_.setup(*this);
  post_main([this] {
    RunEvent ev{RunEvent::Kind::Ready, std::nullopt};
    run_event(ev);
  });
  g_main_loop_run(loop_);
  exiting_ = true;
  // The loop has ended: the windows go without another exit request, then the last event.
  std::vector<GtkWidget*> open;
  for (auto& [label, w] : windows_) open.push_back(w.gtk);
  for (auto* w : open) gtk_widget_destroy(w);
  RunEvent ev{RunEvent::Kind::Exit, exit_code_};
  run_event(ev);
  return exit_code_;
}

int run_shell(ShellSpec spec, int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  char cwd[4096];
  std::string dir = ::getcwd(cwd, sizeof cwd) ? cwd : "";
  std::unique_ptr<SingleInstance> instance;
  if (spec.single_instance) {
    instance = SingleInstance::acquire(spec.context.config.identifier, args, dir);
    if (!instance) {
      // Another instance runs and has our arguments; nothing of the program runs here.
      std::fflush(nullptr);
      ::_exit(0);
    }
  }
  if (!init_gtk(&argc, &argv)) fatal("cannot open the display");
  // Lives as long as the process: threads that show the window may still hold it while the
  // process ends.
  auto* app = new ShellApp(std::move(spec));
  if (instance)
    instance->on_second_launch([app](std::vector<std::string> a, std::string d) {
      app->second_instance(std::move(a), std::move(d));
    });
  int code = app->run();
  instance.reset();
  return code;
}

}  // namespace talvex
