// A window with a chosen WM_CLASS that takes the input focus and records what reaches it, one line
// per event on standard output:
//   ready <window id>
//   key <mods> <keysym>            every key press (mods: "-", or C and S for Control and Shift)
//   paste <chord> <text>           after Ctrl+V, Ctrl+Shift+V (CLIPBOARD) or Shift+Insert (PRIMARY)
// Usage: paste_target_window <instance> <class>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

Display* d;
Window win;

std::string read_selection(Atom selection) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom prop = XInternAtom(d, "PASTE_TARGET_SEL", False);
  XConvertSelection(d, selection, utf8, prop, win, CurrentTime);
  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type != SelectionNotify) continue;
    if (ev.xselection.property == None) return "(refused)";
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, win, prop, 0, 1 << 20, True, AnyPropertyType, &type, &format, &n, &after, &data);
    std::string s(reinterpret_cast<char*>(data), n);
    XFree(data);
    return s;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  d = XOpenDisplay(nullptr);
  if (!d) return 1;
  win = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 200, 100, 0, 0, 0xffffff);
  XClassHint hint{argv[1], argv[2]};
  XSetClassHint(d, win, &hint);
  XSelectInput(d, win, KeyPressMask | ExposureMask | StructureNotifyMask | PropertyChangeMask);
  XMapWindow(d, win);
  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == MapNotify) break;
  }
  XSetInputFocus(d, win, RevertToParent, CurrentTime);
  XSync(d, False);
  std::printf("ready %lu\n", win);
  std::fflush(stdout);

  Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == MappingNotify) {
      XRefreshKeyboardMapping(&ev.xmapping);
      continue;
    }
    if (ev.type != KeyPress) continue;
    // Asked of the server for every key: a binding made just before the key (a layout that lacks
    // Latin v) may not have reached Xlib's cached map yet.
    int per_code = 0;
    KeySym* fresh = XGetKeyboardMapping(d, static_cast<KeyCode>(ev.xkey.keycode), 1, &per_code);
    KeySym sym = fresh && per_code > 0 ? fresh[0] : NoSymbol;
    if (fresh) XFree(fresh);
    if (sym >= XK_A && sym <= XK_Z) sym += XK_a - XK_A;
    bool ctrl = ev.xkey.state & ControlMask, shift = ev.xkey.state & ShiftMask;
    std::string mods = std::string(ctrl ? "C" : "") + (shift ? "S" : "");
    const char* name = XKeysymToString(sym);
    std::printf("key %s %s\n", mods.empty() ? "-" : mods.c_str(), name ? name : "NoSymbol");
    std::fflush(stdout);
    const char* chord = nullptr;
    Atom sel = clipboard;
    if (sym == XK_v && ctrl && !shift) chord = "CtrlV";
    if (sym == XK_v && ctrl && shift) chord = "CtrlShiftV";
    if (sym == XK_Insert && shift && !ctrl) {
      chord = "ShiftInsert";
      sel = XA_PRIMARY;
    }
    if (!chord) continue;
    std::string text = read_selection(sel);
    std::printf("paste %s %s\n", chord, text.c_str());
    std::fflush(stdout);
  }
}
