#pragma once
// How our floating panels (the recorder panel, the context strip) reach the
// screen without taking the keyboard from the window the user dictates into.
// On X11 a window manager honours "never focus"; Wayland compositors give
// the keyboard to every window they map (sway and mutter alike, measured),
// so a panel there is a layer surface without keyboard where the compositor
// offers the layer shell, and is not shown at all where it does not (GNOME):
// the tray icon carries the state instead.

#include <string>

#include "platform/desktop/desktop_backends.h"

namespace voxlet {

enum class PanelRoad { window, layerSurface, notShown };

PanelRoad choosePanelRoad(SessionKind session, bool layerShell);

// The log line naming the road.
std::string describePanelRoad(PanelRoad road);

}  // namespace voxlet
