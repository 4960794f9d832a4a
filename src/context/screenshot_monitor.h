#pragma once
// ScreenshotMonitor: watches the folder the desktop's screenshot tool saves
// into and reports each screenshot taken while it runs, as the path of a
// private copy (scratch_file.h). Every 0.5 s it lists the folder on its own
// serial queue "voxlet.screenshot-monitor"; an image file is new when its
// name was not seen before, it was modified less than 5 s ago and it holds
// more than 100 bytes. Names once seen are remembered for the monitor's life.
//
// Threading: construct, start(), stop() and destroy on the main thread.
// Scans and onScreenshotDetected run on the scan queue; set the callback
// before start(). Destruction stops the timer and waits for a running scan
// (a queue built on another executor drops scans not yet run).

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/async/executor.h"
#include "platform/async/serial_queue.h"
#include "platform/async/timer.h"

namespace voxlet {

class ScreenshotMonitor {
 public:
  static constexpr Duration kScanInterval = std::chrono::milliseconds(500);
  static constexpr Duration kMaximumAge = std::chrono::seconds(5);
  static constexpr std::uint64_t kMinimumBytes = 100;
  static constexpr const char* kQueueLabel = "voxlet.screenshot-monitor";

  // Watches `directory`. The scan queue owns a thread, unless `queueRunsOn`
  // is given (tests pass their virtual-time executor).
  ScreenshotMonitor(MainExecutor& executor, std::filesystem::path directory, Executor* queueRunsOn = nullptr);
  ~ScreenshotMonitor();
  ScreenshotMonitor(const ScreenshotMonitor&) = delete;
  ScreenshotMonitor& operator=(const ScreenshotMonitor&) = delete;

  // Where the desktop saves screenshots: $XDG_PICTURES_DIR/Screenshots (the
  // environment, else the user-dirs file), else ~/Pictures/Screenshots, else
  // ~/Desktop (whether or not it exists).
  static std::filesystem::path detectScreenshotDirectory();

  // Image files (png, jpg, jpeg, tiff, heic; any case) in `directory` with
  // their modification times; unreadable entries are left out.
  static std::map<std::string, WallTime> imageFiles(const std::filesystem::path& directory);

  // Takes the folder's current images as seen, then scans every 0.5 s.
  void start();
  void stop();

  const std::filesystem::path& screenshotDirectory() const { return directory_; }

  std::function<void(const std::filesystem::path&)> onScreenshotDetected;

 private:
  void scan();

  MainExecutor& executor_;
  std::filesystem::path directory_;
  std::map<std::string, WallTime> knownFiles_;  // scan queue (filled by start() before the first scan)
  std::atomic<bool> scanPending_{false};
  RepeatingTimer timer_;
  std::unique_ptr<SerialQueue> scanQueue_;  // last: destroyed first, while scans can still use the rest
};

}  // namespace voxlet
