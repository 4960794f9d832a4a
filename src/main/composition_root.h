#pragma once
// Builds the production object graph of the application on the GUI thread and
// registers the shared instances. Owns every long-lived service; tearing it
// down releases them in reverse order.

#include <memory>

#include "platform/linux/single_instance.h"

namespace voxlet {

class Application {
 public:
  Application();
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Runs the launch sequence; returns the event loop's exit code.
  int run();
  // Brings the main window to the front (a second launch asked for it).
  void showMainWindow();
  // Runs what a tap would: `voxlet --toggle` and its kin end up here.
  void perform(RemoteAction action);

 private:
  struct Graph;
  std::unique_ptr<Graph> graph_;
};

}  // namespace voxlet
