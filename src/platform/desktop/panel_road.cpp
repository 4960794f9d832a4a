#include "platform/desktop/panel_road.h"

namespace voxlet {

PanelRoad choosePanelRoad(SessionKind session, bool layerShell) {
  if (session != SessionKind::wayland) return PanelRoad::window;
  return layerShell ? PanelRoad::layerSurface : PanelRoad::notShown;
}

std::string describePanelRoad(PanelRoad road) {
  switch (road) {
    case PanelRoad::window: return "Floating panels: windows that never take the focus";
    case PanelRoad::layerSurface: return "Floating panels: layer surfaces (overlay, no keyboard)";
    case PanelRoad::notShown:
      return "Floating panels: not shown (no layer shell; the compositor would give them the keyboard); the tray "
             "icon shows the recording";
  }
  return {};
}

}  // namespace voxlet
