#pragma once
// A repeating timer on the main executor (the 0.1 s recording-duration timer,
// 0.25 s clipboard poll, 30 s inactivity check, ...). Stops when destroyed.
// Main thread only.

#include <functional>

#include "platform/async/executor.h"

namespace voxlet {

class RepeatingTimer {
 public:
  RepeatingTimer(MainExecutor& executor, Duration interval, std::function<void()> tick);
  ~RepeatingTimer();
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

  void start();
  void stop();
  bool isRunning() const { return running_; }

 private:
  void schedule();

  MainExecutor& executor_;
  Duration interval_;
  std::function<void()> tick_;
  TimerHandle pending_;
  bool running_ = false;
};

}  // namespace voxlet
