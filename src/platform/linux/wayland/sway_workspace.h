#pragma once
// Workspace over sway's IPC socket ($SWAYSOCK): the frontmost application is
// the focused view of `get_tree` (its app_id, or its X11 class for an
// Xwayland window; see platform/desktop/workspace.h for the rules), and a
// subscription to window events tells when it changes. Other wlroots
// compositors that speak the same IPC work alike.
//
// It also hands the keyboard back: on a compositor that focuses every new
// window, showing one of our panels takes the focus from the application the
// user dictates into, and a paste chord would land in the panel.
//
// The IPC reads run on a thread of its own, which follows the window events
// and keeps the last tree: frontmostApplication() and frontmostWindowTitle()
// answer from it without a round trip, on any thread.
// `didActivateApplication` is notified on the thread that created the
// workspace (the GUI thread, whose event loop delivers it).
//
// Reads and connections at start-up and later are all bounded in time; a
// connection made again later must reach the process that listened at
// first.
//
// Threading: create, returnFocusFromOwnWindows() and destroy on the GUI thread.

#include <functional>
#include <memory>
#include <string>

#include "platform/desktop/workspace.h"
#include "platform/result.h"

namespace voxlet {

class SwayWorkspace final : public Workspace {
 public:
  // Connects to `socketPath` (sway's IPC socket).
  static Result<std::unique_ptr<SwayWorkspace>> create(const std::string& socketPath);
  ~SwayWorkspace() override;

  std::optional<RunningApplication> frontmostApplication() const override;
  std::optional<std::string> frontmostWindowTitle() const override;

  // When one of this process's windows has the focus, gives it back to the
  // window the user focused last before it. Returns at once: the worker
  // reads the tree and moves the focus, and `then` runs on the GUI thread,
  // once, with true when the focus is (now) on another process's window,
  // false also when sway did not say so within a quarter of a second.
  void returnFocusFromOwnWindows(std::function<void(bool returned)> then);

 private:
  struct Impl;
  explicit SwayWorkspace(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace voxlet
