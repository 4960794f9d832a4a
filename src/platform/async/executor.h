#pragma once
// Executors: where work runs. The main executor owns all state objects (the Qt
// event loop in the app, a virtual-time loop in tests); serial queues run the
// work that is given a labelled queue. Work posted to one executor runs in
// posting order.

#include <atomic>
#include <functional>
#include <memory>

#include "platform/async/clock.h"

namespace voxlet {

class Executor {
 public:
  virtual ~Executor() = default;
  // Thread-safe. Work runs later, never inside post().
  virtual void post(std::function<void()> work) = 0;
  // True while the calling thread runs work of this executor.
  virtual bool runsTasksOnCurrentThread() const = 0;

  // The executor whose work the calling thread is running (the main executor
  // on the main thread), or null.
  static Executor* current();

 protected:
  // Marks the calling thread as running this executor's work for its scope.
  class ScopedCurrent {
   public:
    explicit ScopedCurrent(Executor* executor);
    ~ScopedCurrent();
    ScopedCurrent(const ScopedCurrent&) = delete;
    ScopedCurrent& operator=(const ScopedCurrent&) = delete;

   private:
    Executor* previous_;
  };
};

// A cancellable handle to delayed work. Copies share the same flag.
class TimerHandle {
 public:
  TimerHandle() : cancelled_(std::make_shared<std::atomic<bool>>(false)) {}
  void cancel() const { cancelled_->store(true); }
  bool isCancelled() const { return cancelled_->load(); }
  std::shared_ptr<std::atomic<bool>> flag() const { return cancelled_; }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

// The executor of the main thread, with timers and the clock they run on.
class MainExecutor : public Executor {
 public:
  // Thread-safe. `work` runs on the main thread after `delay` unless cancelled.
  virtual TimerHandle postAfter(Duration delay, std::function<void()> work) = 0;
  virtual const Clock& clock() const = 0;

  bool isMainThread() const { return runsTasksOnCurrentThread(); }
};

// The process-wide main executor, registered by the composition root (or a
// test fixture). Long-lived services take theirs in the constructor; this is
// for the few `shared()` accessors.
MainExecutor& mainExecutor();
void setMainExecutor(MainExecutor* executor);
bool hasMainExecutor();

// Debug-only check that code runs on its sequence.
#ifndef NDEBUG
#define VOXLET_DCHECK_ON(executor) \
  do { if (!(executor).runsTasksOnCurrentThread()) ::voxlet::detail::sequenceViolation(__FILE__, __LINE__); } while (0)
#else
#define VOXLET_DCHECK_ON(executor) do { } while (0)
#endif

namespace detail {
[[noreturn]] void sequenceViolation(const char* file, int line);
}

}  // namespace voxlet
