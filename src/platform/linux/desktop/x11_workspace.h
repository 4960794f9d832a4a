#pragma once
// Workspace over EWMH: the frontmost application is the owner of the root
// window's _NET_ACTIVE_WINDOW (see platform/desktop/workspace.h for the id,
// name, pid and title rules). A watcher thread with its own X connection
// listens for changes of _NET_ACTIVE_WINDOW on the root window and hands them
// to the main executor, which notifies didActivateApplication there.
//
// Threading: create and destroy on the main thread. The queries may come
// from any thread: they take turns on a connection of their own, so a queue
// can keep their round trips off the GUI thread. The watcher thread touches
// nothing but its own connection and the executor's post().

#include <memory>

#include "platform/async/executor.h"
#include "platform/desktop/workspace.h"
#include "platform/result.h"

namespace voxlet {

class X11Workspace final : public Workspace {
 public:
  static Result<std::unique_ptr<X11Workspace>> create(MainExecutor& main);
  ~X11Workspace() override;

  std::optional<RunningApplication> frontmostApplication() const override;
  std::optional<std::string> frontmostWindowTitle() const override;

 private:
  struct Impl;
  explicit X11Workspace(std::unique_ptr<Impl> impl);
  void activeWindowChanged();

  std::unique_ptr<Impl> impl_;
  std::optional<RunningApplication> last_;
};

}  // namespace voxlet
