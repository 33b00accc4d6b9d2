// A GTK window with one focused entry, for the password-prompt checks. Prints "ready" once the window
// is active and the entry has the focus.
// Usage: password_window password|plain
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>

namespace {

GtkWidget* entry;
bool announced = false;

void maybe_ready(GtkWindow* window) {
  if (announced || !gtk_window_is_active(window) || !gtk_widget_has_focus(entry)) return;
  announced = true;
  std::printf("ready\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  bool password = std::strcmp(argv[1], "password") == 0;
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "password window");
  entry = gtk_entry_new();
  if (password) gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect_swapped(window, "notify::is-active", G_CALLBACK(maybe_ready), window);
  g_signal_connect_swapped(entry, "notify::has-focus", G_CALLBACK(maybe_ready), window);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(entry);
  gtk_window_present(GTK_WINDOW(window));
  // Without a window manager nothing hands out the focus: take it once the window is mapped.
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     gdk_window_focus(gtk_widget_get_window(w), GDK_CURRENT_TIME);
                     return FALSE;
                   }),
                   nullptr);
  gtk_main();
  return 0;
}
