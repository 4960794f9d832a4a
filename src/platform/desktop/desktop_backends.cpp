#include "platform/desktop/desktop_backends.h"

#include <cstdlib>

#include "platform/log.h"

namespace voxlet {

namespace {
std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}
}  // namespace

SessionEnvironment SessionEnvironment::fromProcess() {
  return SessionEnvironment{variable("WAYLAND_DISPLAY"), variable("XDG_SESSION_TYPE"), variable("DISPLAY"),
                            variable("SWAYSOCK")};
}

SessionKind detectSession(const SessionEnvironment& environment) {
  // NOTE: WAYLAND_DISPLAY wins over DISPLAY: on a Wayland session DISPLAY
  // names Xwayland, which reaches only the X11 windows.
  if (!environment.waylandDisplay.empty() || environment.sessionType == "wayland") return SessionKind::wayland;
  if (!environment.x11Display.empty() || environment.sessionType == "x11") return SessionKind::x11;
  return SessionKind::unknown;
}

DesktopBackends chooseDesktopBackends(const SessionEnvironment& environment, const WaylandProtocols& protocols,
                                      const RemoteDesktopOffer& remoteDesktop) {
  DesktopBackends choice;
  choice.session = detectSession(environment);
  const bool xwayland = !environment.x11Display.empty();
  switch (choice.session) {
    case SessionKind::x11:
      choice.clipboard = ClipboardRoad::x11;
      choice.pasteKeys = PasteKeysRoad::xtest;
      choice.keyTaps = KeyTapsRoad::xinput2;
      choice.frontmost = FrontmostRoad::x11;
      break;
    case SessionKind::wayland:
      choice.clipboard = protocols.dataControl && protocols.seat ? ClipboardRoad::wlrDataControl
                         : remoteDesktop.mutter                  ? ClipboardRoad::remoteDesktop
                                                                 : ClipboardRoad::toolkitUnconfirmed;
      choice.pasteKeys = protocols.virtualKeyboard && protocols.seat ? PasteKeysRoad::virtualKeyboard
                         : remoteDesktop.mutter                      ? PasteKeysRoad::remoteDesktop
                         : remoteDesktop.portalVersion >= 2          ? PasteKeysRoad::remoteDesktopPortal
                         : remoteDesktop.portalVersion == 1          ? PasteKeysRoad::remoteDesktopPortalV1
                                                                     : PasteKeysRoad::none;
      choice.keyTaps = xwayland ? KeyTapsRoad::xwaylandWindowsOnly : KeyTapsRoad::none;
      // Without sway's IPC the accessibility bus knows the active window's
      // application, native or X11 alike.
      choice.frontmost = !environment.swaySocket.empty() ? FrontmostRoad::swayIpc : FrontmostRoad::atspi;
      break;
    case SessionKind::unknown: break;
  }
  return choice;
}

std::vector<BackendLine> describeDesktopBackends(const DesktopBackends& b) {
  std::vector<BackendLine> lines;
  lines.push_back({false, std::string("Session: ") +
                              (b.session == SessionKind::wayland ? "Wayland"
                               : b.session == SessionKind::x11   ? "X11"
                                                                 : "unknown (no WAYLAND_DISPLAY, no DISPLAY)")});
  switch (b.clipboard) {
    case ClipboardRoad::x11: lines.push_back({false, "Clipboard: X11"}); break;
    case ClipboardRoad::wlrDataControl: lines.push_back({false, "Clipboard: wlr-data-control"}); break;
    case ClipboardRoad::remoteDesktop: lines.push_back({false, "Clipboard: GNOME remote desktop"}); break;
    case ClipboardRoad::toolkitUnconfirmed:
      lines.push_back({b.session != SessionKind::x11,
                       "Clipboard: no Wayland data-control protocol; the toolkit's clipboard may not reach other "
                       "windows"});
      break;
  }
  switch (b.pasteKeys) {
    case PasteKeysRoad::xtest: lines.push_back({false, "Paste keys: XTest"}); break;
    case PasteKeysRoad::virtualKeyboard: lines.push_back({false, "Paste keys: virtual-keyboard"}); break;
    case PasteKeysRoad::remoteDesktop: lines.push_back({false, "Paste keys: GNOME remote desktop"}); break;
    case PasteKeysRoad::remoteDesktopPortal: lines.push_back({false, "Paste keys: RemoteDesktop portal"}); break;
    case PasteKeysRoad::remoteDesktopPortalV1:
      lines.push_back({false, "Paste keys: RemoteDesktop portal (version 1: the consent is not kept)"});
      break;
    case PasteKeysRoad::none:
      lines.push_back({true, "Paste keys: none; dictated text stays on the clipboard for Ctrl+V"});
      break;
  }
  switch (b.keyTaps) {
    case KeyTapsRoad::xinput2: lines.push_back({false, "Key taps: XInput2"}); break;
    case KeyTapsRoad::evdev: lines.push_back({false, "Key taps: input devices (/dev/input)"}); break;
    case KeyTapsRoad::xwaylandWindowsOnly:
      lines.push_back({true,
                       "Key taps: XInput2 over Xwayland (X11 windows only); bind \"voxlet --toggle\" in the "
                       "desktop's shortcut settings"});
      break;
    case KeyTapsRoad::none:
      lines.push_back({true, "Key taps: none; bind \"voxlet --toggle\" in the desktop's shortcut settings"});
      break;
  }
  switch (b.frontmost) {
    case FrontmostRoad::x11: lines.push_back({false, "Frontmost application: X11"}); break;
    case FrontmostRoad::swayIpc: lines.push_back({false, "Frontmost application: sway IPC"}); break;
    case FrontmostRoad::atspi: lines.push_back({false, "Frontmost application: AT-SPI"}); break;
    case FrontmostRoad::none: lines.push_back({true, "Frontmost application: none"}); break;
  }
  return lines;
}

std::vector<FacilityRoad> facilityRoads(const DesktopBackends& b) {
  static const std::string kBindToggle =
      "Bind \"voxlet --toggle\" in the desktop's keyboard shortcuts (sway: bindsym --release Super_R exec voxlet "
      "--toggle), or join the \"input\" group (sudo usermod -aG input $USER, then log in again) to have taps read "
      "from the keyboard directly.";
  std::vector<FacilityRoad> roads;
  switch (b.keyTaps) {
    case KeyTapsRoad::xinput2: roads.push_back({"Record key", "Taps watched through XInput2", "", true}); break;
    case KeyTapsRoad::evdev:
      roads.push_back({"Record key", "Taps read from the keyboards (/dev/input)", "", true});
      break;
    case KeyTapsRoad::xwaylandWindowsOnly:
      roads.push_back({"Record key", "Taps seen only while an X11 window has the focus", kBindToggle, false});
      break;
    case KeyTapsRoad::none: roads.push_back({"Record key", "No taps watched", kBindToggle, false}); break;
  }
  switch (b.clipboard) {
    case ClipboardRoad::x11: roads.push_back({"Clipboard", "X11 clipboard", "", true}); break;
    case ClipboardRoad::wlrDataControl:
      roads.push_back({"Clipboard", "wlr-data-control (the compositor confirms each write)", "", true});
      break;
    case ClipboardRoad::remoteDesktop:
      roads.push_back({"Clipboard", "GNOME's remote desktop (the compositor confirms each write)", "", true});
      break;
    case ClipboardRoad::toolkitUnconfirmed:
      roads.push_back({"Clipboard", "The toolkit's clipboard, unconfirmed: other windows may not see it",
                       "A compositor with the wlr-data-control protocol (sway, Hyprland, KDE Plasma) or GNOME's "
                       "remote desktop confirms each write.",
                       b.session == SessionKind::x11});
      break;
  }
  switch (b.pasteKeys) {
    case PasteKeysRoad::xtest: roads.push_back({"Paste", "Ctrl+V sent through XTest", "", true}); break;
    case PasteKeysRoad::virtualKeyboard:
      roads.push_back({"Paste", "Ctrl+V sent through a virtual keyboard", "", true});
      break;
    case PasteKeysRoad::remoteDesktop:
      roads.push_back({"Paste",
                       "Ctrl+V sent through GNOME's remote desktop (GNOME shows its remote-desktop icon in the top "
                       "bar while Voxlet runs)",
                       "", true});
      break;
    case PasteKeysRoad::remoteDesktopPortal:
      roads.push_back({"Paste", "Ctrl+V sent through the desktop's RemoteDesktop portal",
                       "Allow Voxlet in the desktop's remote-control dialog: it asks once, and the answer is kept.",
                       true});
      break;
    case PasteKeysRoad::remoteDesktopPortalV1:
      roads.push_back({"Paste", "Ctrl+V sent through the desktop's RemoteDesktop portal (version 1)",
                       "This portal version keeps no answer: a desktop that asks whether Voxlet may control the "
                       "keyboard asks at each start (KDE Plasma 5.27 allows the keyboard without asking).",
                       true});
      break;
    case PasteKeysRoad::none:
      roads.push_back({"Paste", "None: dictated text stays on the clipboard for Ctrl+V",
                       "A compositor with the virtual-keyboard protocol (sway, Hyprland) or GNOME's remote desktop "
                       "pastes by itself; KDE Plasma pastes through the RemoteDesktop portal (packages "
                       "xdg-desktop-portal, xdg-desktop-portal-kde and qtwayland5).",
                       false});
      break;
  }
  switch (b.frontmost) {
    case FrontmostRoad::x11: roads.push_back({"Frontmost app", "X11 active window", "", true}); break;
    case FrontmostRoad::swayIpc: roads.push_back({"Frontmost app", "sway IPC (the focused window)", "", true}); break;
    case FrontmostRoad::atspi:
      roads.push_back({"Frontmost app", "The accessibility bus (the application with the active window)",
                       "Needs the accessibility bus switched on (Accessibility Permission above).", true});
      break;
    case FrontmostRoad::none:
      roads.push_back({"Frontmost app", "Unknown",
                       "Per-app settings and the terminals' Ctrl+Shift+V need the focused window: sway tells it "
                       "through its IPC socket (SWAYSOCK), other desktops through the accessibility bus.",
                       false});
      break;
  }
  return roads;
}

void logDesktopBackends(const DesktopBackends& backends) {
  for (const auto& line : describeDesktopBackends(backends))
    log(line.missing ? LogLevel::WARN : LogLevel::INFO, LogCategory::App, line.text);
}

}  // namespace voxlet
