#include "platform/linux/desktop/x11_window_hints.h"

#include <QGuiApplication>
#include <string>

#include "platform/linux/x11_includes.h"

namespace voxlet {
namespace {

constexpr unsigned long kAllDesktops = 0xFFFFFFFFul;

// On a Wayland session DISPLAY names Xwayland, but the toolkit's windows are
// Wayland surfaces: their ids are no X windows, and an X request naming one
// ends the process through Xlib's default error handler.
bool toolkitWindowsAreX11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

}  // namespace

bool hasCompositingManager() {
  if (!toolkitWindowsAreX11()) return QGuiApplication::platformName() == QLatin1String("wayland");
  ::Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
  const Atom selection = XInternAtom(display, name.c_str(), False);
  const bool owned = XGetSelectionOwner(display, selection) != 0L;
  XCloseDisplay(display);
  return owned;
}

void showOnAllDesktops(unsigned long window) {
  if (!toolkitWindowsAreX11()) return;
  ::Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  const Atom desktop = XInternAtom(display, "_NET_WM_DESKTOP", False);
  const unsigned long value = kAllDesktops;
  XChangeProperty(display, window, desktop, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&value), 1);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = desktop;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(kAllDesktops);
  event.xclient.data.l[1] = 2;  // from a pager-like source: applied as asked
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XCloseDisplay(display);
}

long desktopOfWindow(unsigned long window) {
  if (!toolkitWindowsAreX11()) return -1;
  ::Display* display = XOpenDisplay(nullptr);
  if (!display) return -1;
  const Atom desktop = XInternAtom(display, "_NET_WM_DESKTOP", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  long result = -1;
  if (XGetWindowProperty(display, window, desktop, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data && count == 1 && format == 32) {
    result = static_cast<long>(*reinterpret_cast<unsigned long*>(data) & 0xFFFFFFFFul);
  }
  if (data) XFree(data);
  XCloseDisplay(display);
  return result;
}

}  // namespace voxlet
