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
  std::string swaySocket;      // SWAYSOCK (sway's IPC, on sway and kin)

  static SessionEnvironment fromProcess();
};

// The globals a Wayland compositor announced that we have clients for.
struct WaylandProtocols {
  bool dataControl = false;      // zwlr_data_control_manager_v1
  bool virtualKeyboard = false;  // zwp_virtual_keyboard_manager_v1
  bool seat = false;             // wl_seat (both need one)
};

// What a compositor offers over the session bus: GNOME's remote desktop
// (mutter's own interface), the clipboard and keyboard of a GNOME session;
// the desktop's RemoteDesktop portal, keys only, by its version (0: none;
// from 2 on it keeps the user's consent).
struct RemoteDesktopOffer {
  bool mutter = false;
  unsigned portalVersion = 0;
};

enum class ClipboardRoad { x11, wlrDataControl, remoteDesktop, toolkitUnconfirmed };
// remoteDesktopPortal keeps the user's consent; remoteDesktopPortalV1 (KDE
// Plasma on Debian 12) has no persist mode and starts afresh each time.
enum class PasteKeysRoad { xtest, virtualKeyboard, remoteDesktop, remoteDesktopPortal, remoteDesktopPortalV1, none };
enum class KeyTapsRoad { xinput2, evdev, xwaylandWindowsOnly, none };
enum class FrontmostRoad { x11, swayIpc, atspi, none };

struct DesktopBackends {
  SessionKind session = SessionKind::unknown;
  ClipboardRoad clipboard = ClipboardRoad::toolkitUnconfirmed;
  PasteKeysRoad pasteKeys = PasteKeysRoad::none;
  KeyTapsRoad keyTaps = KeyTapsRoad::none;
  FrontmostRoad frontmost = FrontmostRoad::none;

  bool operator==(const DesktopBackends&) const = default;
};

SessionKind detectSession(const SessionEnvironment& environment);

// The wlroots protocols win where both exist: they need no session that
// the desktop shows to the user.
DesktopBackends chooseDesktopBackends(const SessionEnvironment& environment, const WaylandProtocols& protocols,
                                      const RemoteDesktopOffer& remoteDesktop = {});

struct BackendLine {
  bool missing = false;  // the facility has no working road: a warning
  std::string text;
};

// One line per facility, for the log and the Permissions section.
std::vector<BackendLine> describeDesktopBackends(const DesktopBackends& backends);

// One facility as the Settings Permissions section shows it: which road is
// active, and what the user can do to get a better one (empty when none is
// needed).
struct FacilityRoad {
  std::string facility;  // "Record key", "Clipboard", "Paste", "Frontmost app"
  std::string road;
  std::string enable;
  bool working = true;  // false where the facility is missing or partial

  bool operator==(const FacilityRoad&) const = default;
};

std::vector<FacilityRoad> facilityRoads(const DesktopBackends& backends);

// Logs describeDesktopBackends() (INFO, or WARN for a missing road).
void logDesktopBackends(const DesktopBackends& backends);

}  // namespace voxlet
