#pragma once
// Hands a stream of progress updates from worker threads (a download's
// received blocks, a converter's fraction) to the main executor at a bounded
// rate: the first update after a quiet `interval` goes at once, the ones that
// follow are merged and delivered together at most once per `interval`,
// however fast they come. A loopback-speed download would otherwise post one
// main-thread event per block and have every view redraw for each.
//
// Threading: construct, flush() and the destructor on the main executor;
// push() through a Sender from any thread. `deliver` runs on the main
// executor only, never after flush()'s caller has destroyed the relay.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/async/executor.h"

namespace voxlet {

template <typename T>
class ProgressRelay {
  struct State;

 public:
  // Folds `next` into what waits for delivery.
  using Merge = std::function<void(T& pending, T next)>;
  static constexpr Duration kDefaultInterval = std::chrono::milliseconds(100);

  ProgressRelay(MainExecutor& main, std::function<void(T)> deliver, Merge merge = keepLatest,
                Duration interval = kDefaultInterval)
      : state_(std::make_shared<State>(main, std::move(deliver), std::move(merge), interval)) {}
  ~ProgressRelay() { stop(); }
  ProgressRelay(const ProgressRelay&) = delete;
  ProgressRelay& operator=(const ProgressRelay&) = delete;

  static void keepLatest(T& pending, T next) { pending = std::move(next); }
  static void add(T& pending, T next) { pending += next; }

  // What worker threads hold: pushes outlive neither the relay's delivery
  // nor anything it captured.
  class Sender {
   public:
    Sender() = default;
    void push(T value) const {
      if (state_) State::push(state_, std::move(value));
    }

   private:
    friend class ProgressRelay;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };
  Sender sender() const { return Sender(state_); }

  // Main thread: delivers what waits now (the last update before an end).
  void flush() { State::deliverPending(state_); }
  // Main thread: nothing is delivered from now on.
  void stop() {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    state_->pending.reset();
  }

 private:
  struct State {
    State(MainExecutor& m, std::function<void(T)> d, Merge mg, Duration i)
        : main(m), deliver(std::move(d)), merge(std::move(mg)), interval(i) {}
    MainExecutor& main;
    const std::function<void(T)> deliver;  // main thread
    const Merge merge;
    const Duration interval;
    std::mutex mutex;  // guards the members below
    std::optional<T> pending;
    bool scheduled = false;
    bool stopped = false;
    std::optional<SteadyTime> lastDelivery;

    static void push(const std::shared_ptr<State>& self, T value) {
      Duration wait{0};
      {
        std::lock_guard lock(self->mutex);
        if (self->stopped) return;
        if (self->pending) self->merge(*self->pending, std::move(value));
        else self->pending = std::move(value);
        if (self->scheduled) return;
        self->scheduled = true;
        if (self->lastDelivery) wait = *self->lastDelivery + self->interval - self->main.clock().monotonicNow();
      }
      std::weak_ptr<State> weak = self;
      auto run = [weak] {
        if (auto state = weak.lock()) {
          {
            std::lock_guard lock(state->mutex);
            state->scheduled = false;
          }
          deliverPending(state);
        }
      };
      if (wait > Duration::zero()) self->main.postAfter(wait, std::move(run));
      else self->main.post(std::move(run));
    }

    static void deliverPending(const std::shared_ptr<State>& self) {
      std::optional<T> value;
      {
        std::lock_guard lock(self->mutex);
        if (self->stopped || !self->pending) return;
        value = std::move(self->pending);
        self->pending.reset();
        self->lastDelivery = self->main.clock().monotonicNow();
      }
      self->deliver(std::move(*value));
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace voxlet
