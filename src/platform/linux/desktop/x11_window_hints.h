#pragma once
// Small EWMH facts and requests for our own windows that the toolkit does not
// offer. Each call opens and closes its own X connection; any thread. Without
// a display they do nothing (and report false). Where the toolkit's windows
// are not X windows (Qt on Wayland) they do nothing either, and a Wayland
// compositor counts as compositing (every one does).

namespace voxlet {

// Whether a compositing manager runs on the default X screen (it owns the
// _NET_WM_CM_S<n> selection): only then do translucent window corners show
// the desktop behind them instead of black.
bool hasCompositingManager();

// Puts the window on every virtual desktop (_NET_WM_DESKTOP = all), both as a
// property for an unmapped window and as a request to the window manager for
// a mapped one.
void showOnAllDesktops(unsigned long window);

// The window's _NET_WM_DESKTOP, or -1 when it has none.
long desktopOfWindow(unsigned long window);

}  // namespace voxlet
