// A window to paste into: one text entry holding the keyboard focus, under a chosen WM_CLASS.
// Usage: paste_target [--class NAME] [--password]
// Prints "window ID" once the window is mapped, "focus in" / "focus out" as the toplevel gains and
// loses the keyboard focus, and "text JSON-STRING" after every change of the entry's text.
// --password hides the entry's text, which makes it a password field to accessibility tools.
#include <gtk/gtk.h>
#include <gdk/gdkx.h>

#include <cstdio>
#include <string>

#include "core/runtime/json.h"

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string cls = "TalvexPasteTarget";
  bool password = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--class" && i + 1 < argc) {
      cls = argv[++i];
    } else if (a == "--password") {
      password = true;
    } else {
      std::fprintf(stderr, "usage: paste_target [--class NAME] [--password]\n");
      return 2;
    }
  }
  // WM_CLASS is (program name, program class); both carry the chosen name.
  g_set_prgname(cls.c_str());
  gdk_set_program_class(cls.c_str());
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "paste target");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 80);
  GtkWidget* entry = gtk_entry_new();
  if (password) gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(entry, "changed", G_CALLBACK(+[](GtkEditable* e, gpointer) {
                     say("text " + talvex::dump_json(talvex::Json(gtk_entry_get_text(GTK_ENTRY(e))), -1));
                   }),
                   nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     say("focus in");
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     say("focus out");
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     say("window " + std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(w))));
                     return FALSE;
                   }),
                   nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(entry);
  gtk_main();
  return 0;
}
