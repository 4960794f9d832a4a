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
  return SessionEnvironment{variable("WAYLAND_DISPLAY"), variable("XDG_SESSION_TYPE"), variable("DISPLAY")};
}

SessionKind detectSession(const SessionEnvironment& environment) {
  // NOTE: WAYLAND_DISPLAY wins over DISPLAY: on a Wayland session DISPLAY
  // names Xwayland, which reaches only the X11 windows.
  if (!environment.waylandDisplay.empty() || environment.sessionType == "wayland") return SessionKind::wayland;
  if (!environment.x11Display.empty() || environment.sessionType == "x11") return SessionKind::x11;
  return SessionKind::unknown;
}

DesktopBackends chooseDesktopBackends(const SessionEnvironment& environment, const WaylandProtocols& protocols) {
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
                                                                 : ClipboardRoad::toolkitUnconfirmed;
      choice.pasteKeys = protocols.virtualKeyboard && protocols.seat ? PasteKeysRoad::virtualKeyboard
                                                                     : PasteKeysRoad::none;
      choice.keyTaps = xwayland ? KeyTapsRoad::xwaylandWindowsOnly : KeyTapsRoad::none;
      choice.frontmost = xwayland ? FrontmostRoad::xwaylandWindowsOnly : FrontmostRoad::none;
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
    case ClipboardRoad::toolkitUnconfirmed:
      lines.push_back({b.session != SessionKind::x11,
                       "Clipboard: no Wayland data-control protocol; the toolkit's clipboard may not reach other "
                       "windows"});
      break;
  }
  switch (b.pasteKeys) {
    case PasteKeysRoad::xtest: lines.push_back({false, "Paste keys: XTest"}); break;
    case PasteKeysRoad::virtualKeyboard: lines.push_back({false, "Paste keys: virtual-keyboard"}); break;
    case PasteKeysRoad::none:
      lines.push_back({true, "Paste keys: none; dictated text stays on the clipboard for Ctrl+V"});
      break;
  }
  switch (b.keyTaps) {
    case KeyTapsRoad::xinput2: lines.push_back({false, "Key taps: XInput2"}); break;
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
    case FrontmostRoad::xwaylandWindowsOnly:
      lines.push_back({true, "Frontmost application: X11 over Xwayland (X11 windows only)"});
      break;
    case FrontmostRoad::none: lines.push_back({true, "Frontmost application: none"}); break;
  }
  return lines;
}

void logDesktopBackends(const DesktopBackends& backends) {
  for (const auto& line : describeDesktopBackends(backends))
    log(line.missing ? LogLevel::WARN : LogLevel::INFO, LogCategory::App, line.text);
}

}  // namespace voxlet
