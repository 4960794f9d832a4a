#pragma once
// Which road each desktop facility takes in this session. On X11 everything
// goes through the X server; on a Wayland session a native Wayland window sees
// neither XTest keys nor the X clipboard's owner reliably, so each facility
// picks a Wayland protocol the compositor offers, or says plainly that it has
// none. The choice is a pure function of the environment and the offered
// protocols, made once at start.

#include <string>
#include <vector>

namespace voxlet {

enum class SessionKind { x11, wayland, unknown };

// The variables that tell the session apart (empty when unset).
struct SessionEnvironment {
  std::string waylandDisplay;  // WAYLAND_DISPLAY
  std::string sessionType;     // XDG_SESSION_TYPE
  std::string x11Display;      // DISPLAY (Xwayland on a Wayland session)

  static SessionEnvironment fromProcess();
};

// The globals a Wayland compositor announced that we have clients for.
struct WaylandProtocols {
  bool dataControl = false;      // zwlr_data_control_manager_v1
  bool virtualKeyboard = false;  // zwp_virtual_keyboard_manager_v1
  bool seat = false;             // wl_seat (both need one)
};

enum class ClipboardRoad { x11, wlrDataControl, toolkitUnconfirmed };
enum class PasteKeysRoad { xtest, virtualKeyboard, none };
enum class KeyTapsRoad { xinput2, xwaylandWindowsOnly, none };
enum class FrontmostRoad { x11, xwaylandWindowsOnly, none };

struct DesktopBackends {
  SessionKind session = SessionKind::unknown;
  ClipboardRoad clipboard = ClipboardRoad::toolkitUnconfirmed;
  PasteKeysRoad pasteKeys = PasteKeysRoad::none;
  KeyTapsRoad keyTaps = KeyTapsRoad::none;
  FrontmostRoad frontmost = FrontmostRoad::none;

  bool operator==(const DesktopBackends&) const = default;
};

SessionKind detectSession(const SessionEnvironment& environment);

DesktopBackends chooseDesktopBackends(const SessionEnvironment& environment, const WaylandProtocols& protocols);

struct BackendLine {
  bool missing = false;  // the facility has no working road: a warning
  std::string text;
};

// One line per facility, for the log and the Permissions section.
std::vector<BackendLine> describeDesktopBackends(const DesktopBackends& backends);

// Logs describeDesktopBackends() (INFO, or WARN for a missing road).
void logDesktopBackends(const DesktopBackends& backends);

}  // namespace voxlet
