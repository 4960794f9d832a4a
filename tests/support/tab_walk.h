#pragma once
// Walking a window of the real application with the keyboard, as a keyboard
// user does: which control has the focus, a key press that waits for the
// focus to move, the controls Tab visits in order until the focus comes back
// round, and Tab pressed until a given control has the focus. For desktop
// tests inside scripts/desktop-session.sh, after atspi_init(). Header-only.

#include <QPoint>
#include <QRect>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/atspi_tree.h"
#include "support/voxlet_app_process.h"

namespace voxlet::testing::atspi {

// The control below `root` that has the focus, or none.
inline Node focusedIn(AtspiAccessible* root) {
  return find(root, [](AtspiAccessible* a) { return hasState(a, ATSPI_STATE_FOCUSED); });
}

// The focused control's name in quotes, or "nothing", for failure messages.
inline std::string focusName(AtspiAccessible* root) {
  Node f = focusedIn(root);
  return f ? "\"" + nameOf(f.get()) + "\"" : "nothing";
}

// A focused control below `window` that `accept` takes, once there is one (a
// list and its current row both say they are focused: either may be taken).
inline Node focusWhere(AtspiAccessible* window, const std::function<bool(AtspiAccessible*)>& accept,
                       std::chrono::seconds timeout = std::chrono::seconds(10)) {
  return waitFor(
      [&]() -> Node {
        return find(window, [&](AtspiAccessible* a) { return hasState(a, ATSPI_STATE_FOCUSED) && accept(a); });
      },
      timeout);
}

// The focused control below `window` whose name begins with `prefix`, once there is one.
inline Node focusOn(AtspiAccessible* window, const std::string& prefix,
                    std::chrono::seconds timeout = std::chrono::seconds(10)) {
  return focusWhere(window, [&](AtspiAccessible* a) { return nameOf(a).rfind(prefix, 0) == 0; }, timeout);
}

// Presses `key` (an X keysym name) and waits until the focus in `window`
// moves: the control it moved to, or none when it stays (one control only)
// or leaves the window. The focus event crosses two processes: a second press
// sent before the first moved the focus would step past a control on a busy
// machine, so every press waits here.
inline Node pressAndFollowFocus(AtspiAccessible* window, const char* key = "Tab") {
  Node before = focusedIn(window);
  tapKey(key);
  return waitFor(
      [&]() -> Node {
        Node f = focusedIn(window);
        return f && f.get() != before.get() ? std::move(f) : Node();
      },
      std::chrono::seconds(10));
}

// Where `a` sits in `window` as if no page in it were scrolled: inside a
// scrolled page (an ancestor taller than the viewport holding it) the page's
// own offset is taken out, so positions taken at different scroll offsets
// compare with each other and with controls outside the page.
inline QPoint pagePosition(AtspiAccessible* window, AtspiAccessible* a) {
  const QPoint origin = screenBox(window).topLeft();
  const QRect box = screenBox(a);
  Node child(static_cast<AtspiAccessible*>(g_object_ref(a)));
  for (int depth = 0; depth < 30; ++depth) {
    Node parent(atspi_accessible_get_parent(child.get(), nullptr));
    if (!parent || roleOf(parent.get()) == ATSPI_ROLE_APPLICATION) break;
    const QRect inner = screenBox(child.get());
    const QRect outer = screenBox(parent.get());
    if (inner.height() > outer.height() + 1 && outer.height() > 0)
      return box.topLeft() - inner.topLeft() + outer.topLeft() - origin;
    child = std::move(parent);
  }
  return box.topLeft() - origin;
}

// A control a Tab walk stopped at, as read while it had the focus.
struct TabStop {
  Node node;
  std::string name;
  AtspiRole role;
  QPoint at;  // pagePosition() in the walked window
};

// The stops one a line, role, name and place, for failure messages.
inline std::string describe(const std::vector<TabStop>& stops) {
  std::ostringstream out;
  for (const auto& s : stops) {
    gchar* role = atspi_role_get_name(s.role);
    out << "  " << (role ? role : "?") << " \"" << s.name << "\" at " << s.at.x() << "," << s.at.y() << "\n";
    g_free(role);
  }
  return out.str();
}

inline bool hasStopNamed(const std::vector<TabStop>& stops, const std::string& prefix) {
  for (const auto& s : stops)
    if (s.name.rfind(prefix, 0) == 0) return true;
  return false;
}

// Presses Tab until the focus comes back to a control already visited (or
// leaves the window, or `limit` presses); the stops in the order Tab visited
// them. `atStop`, when given, looks at each stop while it has the focus.
inline std::vector<TabStop> walkTab(AtspiAccessible* window, int limit,
                                    const std::function<void(const TabStop&)>& atStop = {}) {
  std::vector<TabStop> stops;
  for (int i = 0; i < limit; ++i) {
    Node now = pressAndFollowFocus(window);
    if (!now) break;  // one control only, or the focus left the window
    for (const auto& s : stops)
      if (s.node.get() == now.get()) return stops;
    TabStop stop{Node(static_cast<AtspiAccessible*>(g_object_ref(now.get()))), nameOf(now.get()), roleOf(now.get()),
                 pagePosition(window, now.get())};
    if (atStop) atStop(stop);
    stops.push_back(std::move(stop));
  }
  return stops;
}

// Presses Tab until a focused control of `window` is one `accept` takes
// (perhaps at once, without a press); none after `limit` presses.
inline Node tabTo(AtspiAccessible* window, const std::function<bool(AtspiAccessible*)>& accept, int limit = 80) {
  for (int i = 0; i <= limit; ++i) {
    if (Node there = focusWhere(window, accept, std::chrono::seconds(0))) return there;
    if (i == limit || !pressAndFollowFocus(window)) break;
  }
  return nullptr;
}

// Presses Tab until the control whose name begins with `prefix` has the focus.
inline Node tabTo(AtspiAccessible* window, const std::string& prefix, int limit = 80) {
  return tabTo(window, [&](AtspiAccessible* a) { return nameOf(a).rfind(prefix, 0) == 0; }, limit);
}

}  // namespace voxlet::testing::atspi
