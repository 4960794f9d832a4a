#pragma once
// Workspace over AT-SPI, for Wayland desktops without sway's IPC (GNOME, KDE
// Plasma): there no program may ask the compositor for the focused window, but
// the accessibility bus knows which application has an active window. The
// application id is its accessible name, lower-cased ("gnome-terminal-server",
// "firefox"); the pid is the one the bus gives. Without the accessibility bus
// switched on no application is frontmost. It reports no window titles and
// sends no activation notices (polling the bus for them would cost every
// application a round trip).
//
// Threading: main thread only.

#include <memory>

#include "platform/desktop/workspace.h"
#include "platform/result.h"

namespace voxlet {

class AtspiAccessibility;

class AtspiWorkspace final : public Workspace {
 public:
  static Result<std::unique_ptr<AtspiWorkspace>> create();
  ~AtspiWorkspace() override;

  std::optional<RunningApplication> frontmostApplication() const override;
  std::optional<std::string> frontmostWindowTitle() const override { return std::nullopt; }

 private:
  explicit AtspiWorkspace(std::unique_ptr<AtspiAccessibility> accessibility);
  std::unique_ptr<AtspiAccessibility> accessibility_;
};

}  // namespace voxlet
