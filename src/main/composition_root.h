#pragma once
// Builds the production object graph of the application on the GUI thread and
// registers the shared instances. Owns every long-lived service; tearing it
// down releases them in reverse order.

#include <memory>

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

 private:
  struct Graph;
  std::unique_ptr<Graph> graph_;
};

}  // namespace voxlet
