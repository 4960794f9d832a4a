#pragma once
// Walking a window of the real application with Tab, as a keyboard user
// does: which control has the focus, and the controls Tab visits in order
// until the focus comes back round. For desktop tests inside
// scripts/desktop-session.sh, after atspi_init(). Header-only.

#include <functional>
#include <vector>

#include "support/atspi_tree.h"
#include "support/voxlet_app_process.h"

namespace voxlet::testing::atspi {

// The control below `root` that has the focus, or none.
inline Node focusedIn(AtspiAccessible* root) {
  return find(root, [](AtspiAccessible* a) { return hasState(a, ATSPI_STATE_FOCUSED); });
}

// Presses Tab until the focus comes back to a control already visited (or
// leaves the window, or `limit` presses); the stops in the order Tab visited
// them. `atStop`, when given, looks at each stop while it has the focus.
inline std::vector<Node> walkTab(AtspiAccessible* window, int limit,
                                 const std::function<void(AtspiAccessible*)>& atStop = {}) {
  std::vector<Node> stops;
  Node last = focusedIn(window);
  for (int i = 0; i < limit; ++i) {
    tapKey("Tab");
    // The focus event crosses two processes: wait for the focus to move.
    Node now = waitFor(
        [&]() -> Node {
          Node f = focusedIn(window);
          return f && f.get() != last.get() ? std::move(f) : Node();
        },
        std::chrono::seconds(10));
    if (!now) break;  // one control only, or the focus left the window
    for (const auto& s : stops)
      if (s.get() == now.get()) return stops;
    if (atStop) atStop(now.get());
    stops.emplace_back(static_cast<AtspiAccessible*>(g_object_ref(now.get())));
    last = std::move(now);
  }
  return stops;
}

}  // namespace voxlet::testing::atspi
