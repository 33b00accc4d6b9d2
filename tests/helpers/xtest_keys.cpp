// Sends raw key and button events through XTEST, exactly as given (xdotool would add keys of its
// own): "+108" presses keycode 108, "-108" releases it, "b1" clicks button 1.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "xtest_keys: no display\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.size() < 2) return 2;
    unsigned n = static_cast<unsigned>(std::strtoul(a.c_str() + 1, nullptr, 10));
    if (a[0] == '+' || a[0] == '-') {
      XTestFakeKeyEvent(d, n, a[0] == '+', CurrentTime);
    } else if (a[0] == 'b') {
      XTestFakeButtonEvent(d, n, True, CurrentTime);
      XTestFakeButtonEvent(d, n, False, CurrentTime);
    } else {
      std::fprintf(stderr, "xtest_keys: bad argument %s\n", argv[i]);
      return 2;
    }
    XSync(d, False);
  }
  XCloseDisplay(d);
  return 0;
}
