#include "platform/async/timer.h"

namespace voxlet {

RepeatingTimer::RepeatingTimer(MainExecutor& executor, Duration interval, std::function<void()> tick)
    : executor_(executor), interval_(interval), tick_(std::move(tick)) {}

RepeatingTimer::~RepeatingTimer() { stop(); }

void RepeatingTimer::start() {
  if (running_) return;
  running_ = true;
  schedule();
}

void RepeatingTimer::stop() {
  running_ = false;
  pending_.cancel();
}

void RepeatingTimer::schedule() {
  pending_ = executor_.postAfter(interval_, [this] {
    // Safe: stop(), called by the destructor, cancels this handle first.
    if (!running_) return;
    schedule();
    tick_();
  });
}

}  // namespace voxlet
