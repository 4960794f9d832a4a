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
      {"plain X11", {"", "x11", ":0"}, kNone,
       {SessionKind::x11, ClipboardRoad::x11, PasteKeysRoad::xtest, KeyTapsRoad::xinput2, FrontmostRoad::x11}},
      {"X11 without a session type", {"", "", ":1"}, kNone,
       {SessionKind::x11, ClipboardRoad::x11, PasteKeysRoad::xtest, KeyTapsRoad::xinput2, FrontmostRoad::x11}},
      // Protocols seen on some earlier probe do not turn an X11 session into Wayland.
      {"X11 ignores Wayland protocols", {"", "x11", ":0"}, kWlroots,
       {SessionKind::x11, ClipboardRoad::x11, PasteKeysRoad::xtest, KeyTapsRoad::xinput2, FrontmostRoad::x11}},
      {"sway with Xwayland", {"wayland-1", "wayland", ":0"}, kWlroots,
       {SessionKind::wayland, ClipboardRoad::wlrDataControl, PasteKeysRoad::virtualKeyboard,
        KeyTapsRoad::xwaylandWindowsOnly, FrontmostRoad::xwaylandWindowsOnly}},
      {"WAYLAND_DISPLAY alone is Wayland", {"/run/user/1/wayland-0", "", ""}, kWlroots,
       {SessionKind::wayland, ClipboardRoad::wlrDataControl, PasteKeysRoad::virtualKeyboard, KeyTapsRoad::none,
        FrontmostRoad::none}},
      {"session type alone is Wayland, DISPLAY is Xwayland", {"", "wayland", ":0"}, kNone,
       {SessionKind::wayland, ClipboardRoad::toolkitUnconfirmed, PasteKeysRoad::none, KeyTapsRoad::xwaylandWindowsOnly,
        FrontmostRoad::xwaylandWindowsOnly}},
      {"GNOME: no wlroots protocols", {"wayland-0", "wayland", ":0"}, kNone,
       {SessionKind::wayland, ClipboardRoad::toolkitUnconfirmed, PasteKeysRoad::none, KeyTapsRoad::xwaylandWindowsOnly,
        FrontmostRoad::xwaylandWindowsOnly}},
      {"data control without virtual keyboard", {"wayland-0", "wayland", ""}, kDataControlOnly,
       {SessionKind::wayland, ClipboardRoad::wlrDataControl, PasteKeysRoad::none, KeyTapsRoad::none,
        FrontmostRoad::none}},
      {"protocols without a seat are of no use", {"wayland-0", "wayland", ""}, kNoSeat,
       {SessionKind::wayland, ClipboardRoad::toolkitUnconfirmed, PasteKeysRoad::none, KeyTapsRoad::none,
        FrontmostRoad::none}},
      {"no display at all", {"", "tty", ""}, kNone,
       {SessionKind::unknown, ClipboardRoad::toolkitUnconfirmed, PasteKeysRoad::none, KeyTapsRoad::none,
        FrontmostRoad::none}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chooseDesktopBackends(c.environment, c.protocols), c.expected);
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

}  // namespace
}  // namespace voxlet
