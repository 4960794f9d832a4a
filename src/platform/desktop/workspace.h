#pragma once
// Workspace: which application the user is working in. The frontmost
// application is the owner of the focused top-level window.
//
// On Linux (X11/EWMH) the window is the root's _NET_ACTIVE_WINDOW; the
// application id is the class part of its WM_CLASS, lower-cased
// ("gnome-terminal", "firefox", "xterm"); the name is that class as the window
// gives it ("Gnome-terminal"); the pid comes from _NET_WM_PID (0 when the
// window does not say); the window title from _NET_WM_NAME (UTF-8), else
// WM_NAME. Application ids play the role bundle identifiers play elsewhere:
// stored per-application preferences and comparisons use them.
//
// Threading: the queries may be called from any thread (a round trip to the
// display server can then run off the GUI thread); `didActivateApplication`
// is notified on the main thread whenever a different application (by id and pid)
// becomes frontmost, with the new one (nullopt when no window is active).

#include <cstdint>
#include <optional>
#include <string>

#include "platform/observable.h"

namespace voxlet {

struct RunningApplication {
  std::string bundleIdentifier;  // application id; empty when unknown
  std::string localizedName;     // display name; may be empty
  std::int64_t processIdentifier = 0;

  bool operator==(const RunningApplication&) const = default;
};

class Workspace {
 public:
  virtual ~Workspace() = default;

  // The application that owns the focused top-level window, if any.
  virtual std::optional<RunningApplication> frontmostApplication() const = 0;

  // Title of the focused top-level window; nullopt when there is none or it
  // has no title.
  virtual std::optional<std::string> frontmostWindowTitle() const = 0;

  Signal<std::optional<RunningApplication>> didActivateApplication;
};

}  // namespace voxlet
