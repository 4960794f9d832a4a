#pragma once
// A left click at a screen point, sent through XTest on the test session's
// display. Include after everything else (it brings in Xlib).

#include <QPoint>

#include "platform/linux/x11_includes.h"

namespace voxlet::testing {

inline void clickAt(QPoint p) {
  ::Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  XTestFakeMotionEvent(d, -1, p.x(), p.y(), CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XFlush(d);
  XCloseDisplay(d);
}

}  // namespace voxlet::testing
