#include "support/virtual_time_executor.h"

#include <algorithm>

namespace voxlet::testing {

VirtualTimeExecutor::VirtualTimeExecutor()
    : owner_(std::this_thread::get_id()),
      wallStart_(std::chrono::system_clock::from_time_t(1'800'000'000)),  // fixed: tests must not depend on the date
      steadyStart_(SteadyTime(std::chrono::hours(1))) {
  previousMain_ = hasMainExecutor() ? &mainExecutor() : nullptr;
  setMainExecutor(this);
}

VirtualTimeExecutor::~VirtualTimeExecutor() {
  setMainExecutor(previousMain_);
  // Drop pending work while the executor is still whole: captures may post.
  std::deque<std::function<void()>> ready;
  std::multimap<std::pair<Duration, uint64_t>, Timer> timers;
  {
    std::lock_guard lock(mutex_);
    ready.swap(ready_);
    timers.swap(timers_);
  }
}

void VirtualTimeExecutor::post(std::function<void()> work) {
  // NOTE: notified under the lock: a worker thread's last post may race the
  // end of a test, and the waiter must not destroy the executor while that
  // thread is still inside notify_all.
  std::lock_guard lock(mutex_);
  ready_.push_back(std::move(work));
  posted_.notify_all();
}

bool VirtualTimeExecutor::runsTasksOnCurrentThread() const { return std::this_thread::get_id() == owner_; }

TimerHandle VirtualTimeExecutor::postAfter(Duration delay, std::function<void()> work) {
  TimerHandle handle;
  std::lock_guard lock(mutex_);
  if (delay < Duration::zero()) delay = Duration::zero();
  timers_.emplace(std::make_pair(now_ + delay, sequence_++), Timer{std::move(work), handle.flag()});
  if (std::this_thread::get_id() != owner_) foreignTimerSet_ = true;
  posted_.notify_all();
  return handle;
}

WallTime VirtualTimeExecutor::now() const {
  std::lock_guard lock(mutex_);
  return wallStart_ + std::chrono::duration_cast<WallTime::duration>(now_);
}

SteadyTime VirtualTimeExecutor::monotonicNow() const {
  std::lock_guard lock(mutex_);
  return steadyStart_ + std::chrono::duration_cast<SteadyTime::duration>(now_);
}

Duration VirtualTimeExecutor::elapsed() const {
  std::lock_guard lock(mutex_);
  return now_;
}

size_t VirtualTimeExecutor::pendingTimers() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& [key, timer] : timers_)
    if (!timer.cancelled->load()) ++n;
  return n;
}

bool VirtualTimeExecutor::runOne() {
  std::function<void()> work;
  {
    std::lock_guard lock(mutex_);
    // Timers due at the current instant count as ready, after posted work.
    if (ready_.empty()) {
      auto it = timers_.begin();
      while (it != timers_.end() && it->first.first <= now_) {
        auto timer = std::move(it->second);
        it = timers_.erase(it);
        if (!timer.cancelled->load()) {
          work = std::move(timer.work);
          break;
        }
      }
      if (!work) return false;
    } else {
      work = std::move(ready_.front());
      ready_.pop_front();
    }
  }
  ScopedCurrent scope(this);
  work();
  return true;
}

size_t VirtualTimeExecutor::runUntilIdle() {
  size_t n = 0;
  while (runOne()) ++n;
  return n;
}

void VirtualTimeExecutor::advance(Duration d) {
  Duration target;
  {
    std::lock_guard lock(mutex_);
    target = now_ + d;
  }
  for (;;) {
    runUntilIdle();
    std::lock_guard lock(mutex_);
    auto it = timers_.begin();
    while (it != timers_.end() && it->second.cancelled->load()) it = timers_.erase(it);
    // A nested advance (a stand-in for a nested event loop) may have moved
    // time past this one's target or the next timer: time never goes back.
    if (it == timers_.end() || it->first.first > target) {
      now_ = std::max(now_, target);
      break;
    }
    now_ = std::max(now_, it->first.first);
  }
  runUntilIdle();
}

// NOTE: the real-time limit only catches a hang. Work on other threads (a
// loopback server, a model run under a sanitizer) can take many times its
// idle-machine time when every core is busy, so the limit is stretched
// rather than letting a slow machine fail a correct test.
constexpr int kRealTimeStretch = 4;

bool VirtualTimeExecutor::runUntil(const std::function<bool()>& done, std::chrono::milliseconds realTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + realTimeout * kRealTimeStretch;
  for (;;) {
    runUntilIdle();
    if (done()) return true;
    std::unique_lock lock(mutex_);
    if (!posted_.wait_until(lock, deadline, [&] { return !ready_.empty(); })) break;
  }
  runUntilIdle();
  return done();
}

bool VirtualTimeExecutor::runUntilAdvancing(const std::function<bool()>& done, Duration step,
                                            std::chrono::milliseconds realTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + realTimeout * kRealTimeStretch;
  for (;;) {
    runUntilIdle();
    if (done()) return true;
    bool advance = false;
    {
      std::unique_lock lock(mutex_);
      if (!posted_.wait_until(lock, deadline, [&] { return !ready_.empty() || foreignTimerSet_; })) break;
      advance = foreignTimerSet_;
      foreignTimerSet_ = false;
    }
    if (advance) this->advance(step);
  }
  runUntilIdle();
  return done();
}

bool VirtualTimeExecutor::waitForReady(size_t count, std::chrono::milliseconds realTimeout) {
  std::unique_lock lock(mutex_);
  return posted_.wait_for(lock, realTimeout * kRealTimeStretch, [&] { return ready_.size() >= count; });
}

}  // namespace voxlet::testing
