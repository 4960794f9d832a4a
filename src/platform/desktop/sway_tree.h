#pragma once
// What sway's IPC `get_tree` answer says about the windows ("views"): their
// ids, application ids and pids, in the order the user last focused them.
// Pure (no socket), so it is tested on recorded answers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxlet {

struct SwayView {
  std::int64_t id = 0;         // the container id (`[con_id=…]` in commands)
  std::string appId;           // Wayland app_id; empty for an X11 window
  std::string windowClass;     // WM_CLASS class of an X11 (Xwayland) window
  std::string name;            // the window title
  std::int64_t pid = 0;
  bool focused = false;

  // The id the rest of the app compares: the app_id, else the X11 class,
  // lower-cased ("foot", "org.gnome.terminal", "firefox").
  std::string applicationId() const;
};

// Every view in the tree, the most recently focused first (the focused one,
// when there is one, leads). Empty for an answer that is not a tree.
std::vector<SwayView> swayViewsByFocus(std::string_view treeJson);

// The focused view, if any.
std::optional<SwayView> focusedSwayView(std::string_view treeJson);

}  // namespace voxlet
