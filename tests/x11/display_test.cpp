/*
 * Checks that the X display the tests run on can be opened and offers the RECORD and XTEST
 * extensions.
 */
#include <gtest/gtest.h>

#include <X11/Xlib.h>

TEST(TestDisplay, HasRecordAndXtest) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr) << "no X display; x11 tests run under tests/env/run-in-env.sh --x11";
  int op, ev, err;
  EXPECT_TRUE(XQueryExtension(d, "RECORD", &op, &ev, &err));
  EXPECT_TRUE(XQueryExtension(d, "XTEST", &op, &ev, &err));
  XCloseDisplay(d);
}
