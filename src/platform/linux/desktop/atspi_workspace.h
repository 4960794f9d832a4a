#pragma once
// Workspace over AT-SPI, for Wayland desktops without sway's IPC (GNOME, KDE
// Plasma): there no program may ask the compositor for the focused window, but
// the accessibility bus knows which application has an active window. The
// application id is its accessible name, lower-cased ("gnome-terminal-server",
// "firefox"); the pid is the one the bus gives. Without the accessibility bus
// switched on no application is frontmost. It reports no window titles.
//
// The answer is kept, not asked for: window activations on the bus and
// walks over the applications (at start, after such an event, and when an
// answer is asked for and older than a second) update it with asynchronous
// calls, each with a short deadline, so a hung application delays only the
// walk, never the caller. Walks are spaced out and look at a bounded number
// of windows per application, so neither a flood of events nor an
// application listing windows without end keeps the GUI thread busy. Our own process is never asked anything (Qt
// answers for it on the GUI thread): while one of our windows is active, we
// are the frontmost application, as the toolkit tells us.
// `didActivateApplication` is notified when the answer changes.
//
// Threading: create and destroy on the GUI thread, which runs the calls;
// frontmostApplication() may be read from any thread.

#include <cstddef>
#include <memory>

#include "platform/desktop/workspace.h"
#include "platform/result.h"

namespace voxlet {

class AtspiFrontmostWatch;

class AtspiWorkspace final : public Workspace {
 public:
  static Result<std::unique_ptr<AtspiWorkspace>> create();
  ~AtspiWorkspace() override;

  std::optional<RunningApplication> frontmostApplication() const override;
  std::optional<std::string> frontmostWindowTitle() const override { return std::nullopt; }

  // How many applications' pids and names are kept (each until it leaves
  // the bus), for diagnostics. GUI thread.
  size_t cachedApplications() const;

 private:
  AtspiWorkspace();
  std::unique_ptr<AtspiFrontmostWatch> impl_;
};

}  // namespace voxlet
