#pragma once
// The main executor of tests: a single-threaded loop whose clock moves only
// when the test says so. advance(d) runs due work and timers in time order;
// runUntilIdle() runs what is ready without moving time. Registers itself as
// the process's main executor for its lifetime.
// post() is thread-safe, so real worker threads may hand work back;
// runUntil() waits (on a condition variable, not a sleep) for such work.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <thread>

#include "platform/async/executor.h"
#include "platform/async/task.h"

namespace voxlet::testing {

class VirtualTimeExecutor final : public MainExecutor, public Clock {
 public:
  VirtualTimeExecutor();
  ~VirtualTimeExecutor() override;

  void post(std::function<void()> work) override;
  bool runsTasksOnCurrentThread() const override;
  TimerHandle postAfter(Duration delay, std::function<void()> work) override;
  const Clock& clock() const override { return *this; }

  WallTime now() const override;
  SteadyTime monotonicNow() const override;

  // Runs ready work (not timers that are not due). Returns items run.
  size_t runUntilIdle();
  // Moves time forward by `d`, running every timer due on the way, in order.
  void advance(Duration d);
  // Runs work (posted from any thread) until `done()` or `realTimeout`
  // passes. Returns done().
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds realTimeout = std::chrono::seconds(20));

  // runUntil() for work that other threads defer to a timer (progress told
  // at a bounded rate): each time one sets a timer, time moves on by `step`.
  bool runUntilAdvancing(const std::function<bool()>& done, Duration step = std::chrono::milliseconds(100),
                         std::chrono::milliseconds realTimeout = std::chrono::seconds(20));

  // Waits, running nothing, until at least `count` items are ready (posted
  // from other threads). Returns whether they are.
  bool waitForReady(size_t count, std::chrono::milliseconds realTimeout = std::chrono::seconds(20));

  Duration elapsed() const;
  size_t pendingTimers() const;

 private:
  bool runOne();

  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> ready_;
  struct Timer {
    std::function<void()> work;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };
  std::multimap<std::pair<Duration, uint64_t>, Timer> timers_;
  uint64_t sequence_ = 0;
  bool foreignTimerSet_ = false;  // a thread other than the owner set a timer
  Duration now_{0};
  std::thread::id owner_;
  WallTime wallStart_;
  SteadyTime steadyStart_;
  MainExecutor* previousMain_ = nullptr;
};

// Runs `task` on `executor` until it finishes (advancing no time) and
// returns its result; fails the test when it does not finish.
template <typename T>
T runTask(VirtualTimeExecutor& executor, Task<T> task) {
  std::optional<std::conditional_t<std::is_void_v<T>, Unit, T>> result;
  if constexpr (std::is_void_v<T>) {
    spawn(executor, std::move(task), [&] { result.emplace(); });
  } else {
    spawn(executor, std::move(task), [&](T value) { result.emplace(std::move(value)); });
  }
  executor.runUntil([&] { return result.has_value(); });
  if (!result) throw std::runtime_error("task did not finish");
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace voxlet::testing
