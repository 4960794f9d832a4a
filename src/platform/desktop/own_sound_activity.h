#pragma once
// Whether one of this process's own feedback sounds is audible right now. The
// sound player marks each sound's start and end; the system-audio capture
// asks, and hears silence meanwhile, so a meeting transcript never holds our
// own "Tink". The tail covers the output's latency: what the monitor of the
// output carries lags what was written to it.
//
// Thread-safety: any thread (atomics only).

#include <atomic>
#include <cstdint>

#include "platform/async/clock.h"

namespace voxlet {

class OwnSoundActivity {
 public:
  static constexpr Duration tail = 300ms;

  explicit OwnSoundActivity(const Clock& clock = SystemClock::instance()) : clock_(clock) {}

  void began() { playing_.fetch_add(1); }
  void ended() {
    lastEnd_.store(clock_.monotonicNow().time_since_epoch().count());
    playing_.fetch_sub(1);
  }
  bool isAudible() const {
    if (playing_.load() > 0) return true;
    const int64_t end = lastEnd_.load();
    if (end == kNever) return false;
    return clock_.monotonicNow().time_since_epoch().count() - end < tail.count();
  }

 private:
  static constexpr int64_t kNever = INT64_MIN;
  const Clock& clock_;
  std::atomic<int> playing_{0};
  std::atomic<int64_t> lastEnd_{kNever};
};

}  // namespace voxlet
