#include "platform/desktop/desktop_backends.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace voxlet {
namespace {

struct Case {
  const char* name;
  SessionEnvironment environment;
  WaylandProtocols protocols;
  DesktopBackends expected;
};

constexpr WaylandProtocols kNone{};
constexpr WaylandProtocols kWlroots{true, true, true};
constexpr WaylandProtocols kDataControlOnly{true, false, true};
constexpr WaylandProtocols kNoSeat{true, true, false};

TEST(DesktopBackendsTest, EachFacilityTakesTheRoadTheSessionOffers) {
  const Case cases[] = {
      {"plain X11", {"", "x11", ":0", ""}, kNone,
       {SessionKind::x11, ClipboardRoad::x11, PasteKeysRoad::xtest, KeyTapsRoad::xinput2, FrontmostRoad::x11}},
      {"X11 without a session type", {"", "", ":1", ""}, kNone,
       {SessionKind::x11, ClipboardRoad::x11, PasteKeysRoad::xtest, KeyTapsRoad::xinput2, FrontmostRoad::x11}},
      // Protocols seen on some earlier probe do not turn an X11 session into Wayland.
      {"X11 ignores Wayland protocols", {"", "x11", ":0", ""}, kWlroots,
       {SessionKind::x11, ClipboardRoad::x11, PasteKeysRoad::xtest, KeyTapsRoad::xinput2, FrontmostRoad::x11}},
      {"sway with Xwayland", {"wayland-1", "wayland", ":0", ""}, kWlroots,
       {SessionKind::wayland, ClipboardRoad::wlrDataControl, PasteKeysRoad::virtualKeyboard,
        KeyTapsRoad::xwaylandWindowsOnly, FrontmostRoad::atspi}},
      {"sway announcing its IPC socket", {"wayland-1", "wayland", ":0", "/run/user/1/sway-ipc.1.9.sock"}, kWlroots,
       {SessionKind::wayland, ClipboardRoad::wlrDataControl, PasteKeysRoad::virtualKeyboard,
        KeyTapsRoad::xwaylandWindowsOnly, FrontmostRoad::swayIpc}},
      // The IPC socket of a sway the user left does not make X11 a sway session.
      {"X11 with a stale SWAYSOCK", {"", "x11", ":0", "/run/user/1/sway-ipc.1.9.sock"}, kNone,
       {SessionKind::x11, ClipboardRoad::x11, PasteKeysRoad::xtest, KeyTapsRoad::xinput2, FrontmostRoad::x11}},
      {"WAYLAND_DISPLAY alone is Wayland", {"/run/user/1/wayland-0", "", "", ""}, kWlroots,
       {SessionKind::wayland, ClipboardRoad::wlrDataControl, PasteKeysRoad::virtualKeyboard, KeyTapsRoad::none,
        FrontmostRoad::atspi}},
      {"session type alone is Wayland, DISPLAY is Xwayland", {"", "wayland", ":0", ""}, kNone,
       {SessionKind::wayland, ClipboardRoad::toolkitUnconfirmed, PasteKeysRoad::none, KeyTapsRoad::xwaylandWindowsOnly,
        FrontmostRoad::atspi}},
      {"GNOME: no wlroots protocols", {"wayland-0", "wayland", ":0", ""}, kNone,
       {SessionKind::wayland, ClipboardRoad::toolkitUnconfirmed, PasteKeysRoad::none, KeyTapsRoad::xwaylandWindowsOnly,
        FrontmostRoad::atspi}},
      {"data control without virtual keyboard", {"wayland-0", "wayland", "", ""}, kDataControlOnly,
       {SessionKind::wayland, ClipboardRoad::wlrDataControl, PasteKeysRoad::none, KeyTapsRoad::none,
        FrontmostRoad::atspi}},
      {"protocols without a seat are of no use", {"wayland-0", "wayland", "", ""}, kNoSeat,
       {SessionKind::wayland, ClipboardRoad::toolkitUnconfirmed, PasteKeysRoad::none, KeyTapsRoad::none,
        FrontmostRoad::atspi}},
      {"no display at all", {"", "tty", "", ""}, kNone,
       {SessionKind::unknown, ClipboardRoad::toolkitUnconfirmed, PasteKeysRoad::none, KeyTapsRoad::none,
        FrontmostRoad::none}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chooseDesktopBackends(c.environment, c.protocols), c.expected);
  }
}

// GNOME's remote desktop serves the clipboard and the keys where the wlroots
// protocols are missing, the RemoteDesktop portal (of any version) the keys
// alone, and only on a Wayland session.
TEST(DesktopBackendsTest, RemoteDesktopsFillOnlyTheRoadsTheProtocolsLeaveOpen) {
  struct RemoteCase {
    const char* name;
    SessionEnvironment environment;
    WaylandProtocols protocols;
    RemoteDesktopOffer remote;
    ClipboardRoad clipboard;
    PasteKeysRoad pasteKeys;
  };
  const RemoteCase cases[] = {
      {"GNOME Wayland", {"wayland-0", "wayland", ":0", ""}, kNone, {true}, ClipboardRoad::remoteDesktop,
       PasteKeysRoad::remoteDesktop},
      {"GNOME without its remote desktop", {"wayland-0", "wayland", ":0", ""}, kNone, {false},
       ClipboardRoad::toolkitUnconfirmed, PasteKeysRoad::none},
      {"wlroots protocols win over a remote desktop", {"wayland-1", "wayland", "", ""}, kWlroots, {true},
       ClipboardRoad::wlrDataControl, PasteKeysRoad::virtualKeyboard},
      {"data control, keys through the remote desktop", {"wayland-0", "wayland", "", ""}, kDataControlOnly, {true},
       ClipboardRoad::wlrDataControl, PasteKeysRoad::remoteDesktop},
      {"X11 stays X11 under GNOME", {"", "x11", ":0", ""}, kNone, {true}, ClipboardRoad::x11, PasteKeysRoad::xtest},
      {"KDE Plasma on Debian 12: data control, keys through the portal version 1", {"wayland-0", "wayland", "", ""},
       kDataControlOnly, {false, 1}, ClipboardRoad::wlrDataControl, PasteKeysRoad::remoteDesktopPortalV1},
      {"a portal that keeps consents", {"wayland-0", "wayland", "", ""}, kDataControlOnly, {false, 2},
       ClipboardRoad::wlrDataControl, PasteKeysRoad::remoteDesktopPortal},
      {"GNOME's own before its portal", {"wayland-0", "wayland", "", ""}, kNone, {true, 2},
       ClipboardRoad::remoteDesktop, PasteKeysRoad::remoteDesktop},
      {"the portal on X11 stays unused", {"", "x11", ":0", ""}, kNone, {false, 1}, ClipboardRoad::x11,
       PasteKeysRoad::xtest},
      {"no display at all", {"", "tty", "", ""}, kNone, {true}, ClipboardRoad::toolkitUnconfirmed,
       PasteKeysRoad::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto chosen = chooseDesktopBackends(c.environment, c.protocols, c.remote);
    EXPECT_EQ(chosen.clipboard, c.clipboard);
    EXPECT_EQ(chosen.pasteKeys, c.pasteKeys);
  }
}

TEST(DesktopBackendsTest, LogsOneLinePerFacilityAndWarnsWhereARoadIsMissing) {
  struct LogCase {
    const char* name;
    DesktopBackends backends;
    std::vector<std::string> lines;
  };
  const LogCase cases[] = {
      {"X11",
       {SessionKind::x11, ClipboardRoad::x11, PasteKeysRoad::xtest, KeyTapsRoad::xinput2, FrontmostRoad::x11},
       {"[App] Session: X11", "[App] Clipboard: X11", "[App] Paste keys: XTest", "[App] Key taps: XInput2",
        "[App] Frontmost application: X11"}},
      {"sway",
       {SessionKind::wayland, ClipboardRoad::wlrDataControl, PasteKeysRoad::virtualKeyboard, KeyTapsRoad::none,
        FrontmostRoad::none},
       {"[App] Session: Wayland", "[App] Clipboard: wlr-data-control", "[App] Paste keys: virtual-keyboard",
        "[App] Key taps: none; bind \"voxlet --toggle\" in the desktop's shortcut settings",
        "[App] Frontmost application: none"}},
      {"sway, the user in the input group",
       {SessionKind::wayland, ClipboardRoad::wlrDataControl, PasteKeysRoad::virtualKeyboard, KeyTapsRoad::evdev,
        FrontmostRoad::swayIpc},
       {"[App] Session: Wayland", "[App] Clipboard: wlr-data-control", "[App] Paste keys: virtual-keyboard",
        "[App] Key taps: input devices (/dev/input)", "[App] Frontmost application: sway IPC"}},
      {"GNOME Wayland",
       {SessionKind::wayland, ClipboardRoad::remoteDesktop, PasteKeysRoad::remoteDesktop,
        KeyTapsRoad::xwaylandWindowsOnly, FrontmostRoad::atspi},
       {"[App] Session: Wayland", "[App] Clipboard: GNOME remote desktop", "[App] Paste keys: GNOME remote desktop",
        "[App] Key taps: XInput2 over Xwayland (X11 windows only); bind \"voxlet --toggle\" in the desktop's "
        "shortcut settings",
        "[App] Frontmost application: AT-SPI"}},
      {"KDE Plasma on Debian 12",
       {SessionKind::wayland, ClipboardRoad::wlrDataControl, PasteKeysRoad::remoteDesktopPortalV1, KeyTapsRoad::none,
        FrontmostRoad::atspi},
       {"[App] Session: Wayland", "[App] Clipboard: wlr-data-control",
        "[App] Paste keys: RemoteDesktop portal (version 1: the consent is not kept)",
        "[App] Key taps: none; bind \"voxlet --toggle\" in the desktop's shortcut settings",
        "[App] Frontmost application: AT-SPI"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture capture;
    logDesktopBackends(c.backends);
    EXPECT_EQ(capture.lines(), c.lines);
  }
  // Every missing road is a warning, never a quiet INFO line.
  const auto lines = describeDesktopBackends(
      {SessionKind::wayland, ClipboardRoad::toolkitUnconfirmed, PasteKeysRoad::none, KeyTapsRoad::none,
       FrontmostRoad::none});
  ASSERT_EQ(lines.size(), 5u);
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(lines[i].missing) << lines[i].text;
}

TEST(DesktopBackendsTest, SettingsShowEachFacilitysRoadAndHowToGetABetterOne) {
  const auto x11 = facilityRoads(
      {SessionKind::x11, ClipboardRoad::x11, PasteKeysRoad::xtest, KeyTapsRoad::xinput2, FrontmostRoad::x11});
  ASSERT_EQ(x11.size(), 4u);
  for (const auto& road : x11) {
    EXPECT_TRUE(road.working) << road.facility;
    EXPECT_TRUE(road.enable.empty()) << road.facility;  // nothing to do
  }
  const auto gnome = facilityRoads({SessionKind::wayland, ClipboardRoad::toolkitUnconfirmed, PasteKeysRoad::none,
                                    KeyTapsRoad::xwaylandWindowsOnly, FrontmostRoad::none});
  ASSERT_EQ(gnome.size(), 4u);
  std::vector<std::string> facilities;
  for (const auto& road : gnome) {
    facilities.push_back(road.facility);
    EXPECT_FALSE(road.working) << road.facility;
    EXPECT_FALSE(road.enable.empty()) << road.facility;  // says what the user can do
  }
  EXPECT_EQ(facilities, (std::vector<std::string>{"Record key", "Clipboard", "Paste", "Frontmost app"}));
  // The record key names both ways out: a binding line and the group.
  EXPECT_NE(gnome[0].enable.find("bindsym --release Super_R exec voxlet --toggle"), std::string::npos);
  EXPECT_NE(gnome[0].enable.find("usermod -aG input"), std::string::npos);
  const auto sway = facilityRoads({SessionKind::wayland, ClipboardRoad::wlrDataControl,
                                   PasteKeysRoad::virtualKeyboard, KeyTapsRoad::evdev, FrontmostRoad::swayIpc});
  for (const auto& road : sway) EXPECT_TRUE(road.working && road.enable.empty()) << road.facility;
  // On GNOME the clipboard and the paste work, and the user learns why GNOME
  // shows a remote-desktop icon.
  const auto remote = facilityRoads({SessionKind::wayland, ClipboardRoad::remoteDesktop, PasteKeysRoad::remoteDesktop,
                                     KeyTapsRoad::xwaylandWindowsOnly, FrontmostRoad::atspi});
  ASSERT_EQ(remote.size(), 4u);
  EXPECT_TRUE(remote[1].working && remote[1].enable.empty());
  EXPECT_TRUE(remote[2].working && remote[2].enable.empty());
  EXPECT_NE(remote[2].road.find("remote-desktop icon"), std::string::npos);
  // The portal's version decides whether the user's answer is kept.
  for (const auto& [keys, kept] : {std::pair{PasteKeysRoad::remoteDesktopPortal, "the answer is kept"},
                                   std::pair{PasteKeysRoad::remoteDesktopPortalV1, "keeps no answer"}}) {
    const auto portal = facilityRoads(
        {SessionKind::wayland, ClipboardRoad::wlrDataControl, keys, KeyTapsRoad::none, FrontmostRoad::atspi});
    EXPECT_TRUE(portal[2].working);
    EXPECT_NE(portal[2].enable.find(kept), std::string::npos) << portal[2].enable;
  }
  // Without any road the hint names KDE's as well.
  EXPECT_NE(gnome[2].enable.find("KDE Plasma pastes through the RemoteDesktop portal"), std::string::npos);
}

}  // namespace
}  // namespace voxlet
