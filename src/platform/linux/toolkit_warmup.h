#pragma once
// Work the toolkit would do on the GUI thread the first time it needs it,
// done ahead on a thread of its own so the window never waits for it:
// - the connection to the accessibility bus, which Qt's AT-SPI bridge makes
//   with a blocking connect while the event loop starts (30-60 ms, longer on
//   a busy machine);
// - on Wayland, the graphics driver, which Qt loads the first time a window
//   is shown, only to learn whether it may draw window decorations: a
//   software driver (Mesa with LLVM) takes 100-150 ms to load.
// Both are best effort: where one fails, Qt does the same work itself later,
// as it would have anyway.

#include <thread>

namespace voxlet {

class ToolkitWarmup {
 public:
  // Needs the QApplication (its platform name and the session bus).
  ToolkitWarmup();
  // Waits for the work, which is bounded by short bus timeouts.
  ~ToolkitWarmup();
  ToolkitWarmup(const ToolkitWarmup&) = delete;
  ToolkitWarmup& operator=(const ToolkitWarmup&) = delete;

 private:
  std::thread thread_;
};

}  // namespace voxlet
