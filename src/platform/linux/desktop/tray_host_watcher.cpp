#include "platform/linux/desktop/tray_host_watcher.h"

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QSocketNotifier>
#include <string>

#include "platform/linux/x11_includes.h"

#include <X11/extensions/Xfixes.h>

namespace voxlet {

TrayHostWatcher::TrayHostWatcher(std::function<void()> changed) : changed_(std::move(changed)) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    dbus_ = std::make_unique<QDBusServiceWatcher>(QString::fromLatin1(kStatusNotifierWatcher), bus,
                                                  QDBusServiceWatcher::WatchForOwnerChange);
    QObject::connect(dbus_.get(), &QDBusServiceWatcher::serviceOwnerChanged, [this] { changed_(); });
  }
  // A connection of our own: the toolkit's reads its events itself.
  display_ = XOpenDisplay(nullptr);
  if (!display_) return;
  int error = 0;
  if (!XFixesQueryExtension(display_, &xfixesEvent_, &error)) {
    XCloseDisplay(display_);
    display_ = nullptr;
    return;
  }
  for (int screen = 0; screen < ScreenCount(display_); ++screen) {
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    const Atom selection = XInternAtom(display_, name.c_str(), False);
    XFixesSelectSelectionInput(display_, RootWindow(display_, screen), selection,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
  }
  XFlush(display_);
  x11_ = std::make_unique<QSocketNotifier>(ConnectionNumber(display_), QSocketNotifier::Read);
  QObject::connect(x11_.get(), &QSocketNotifier::activated, [this] { readX11Events(); });
}

TrayHostWatcher::~TrayHostWatcher() {
  x11_.reset();
  if (display_) XCloseDisplay(display_);
}

void TrayHostWatcher::readX11Events() {
  bool trayChanged = false;
  // Reads what the socket holds, then takes every event queued.
  XEventsQueued(display_, QueuedAfterReading);
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type == xfixesEvent_ + XFixesSelectionNotify) trayChanged = true;
  }
  if (trayChanged) changed_();
}

}  // namespace voxlet
