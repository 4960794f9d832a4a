#pragma once
// Coroutines for the sequences written as async work.
//
//   Task<T>        lazy; starts when awaited or spawned; resumes its awaiter
//                  by symmetric transfer on the thread that finished it.
//   spawn(ex, t)   starts a task on an executor, detached.
//   resumeOn(ex)   awaitable hop: the rest of the coroutine runs on `ex`.
//   runOn(q, fn)   runs fn on q, then comes back to the awaiting executor.
//   sleepFor(m, d) resumes on the main executor after d (virtual in tests).
//   Completion<T>  one-shot bridge from a callback to an awaiting coroutine;
//                  the waiter resumes on the executor it awaited from.
//   CancellationSource / CancellationToken: cooperative cancellation.
//
// NOTE: never write `co_return co_await x` nor put co_await inside `?:` —
// GCC 12 can destroy the awaited value twice there (a heap-use-after-free
// seen in the dictation road). Bind the result to a local first.
//
// NOTE: a coroutine lambda keeps its captures in the lambda object, not in
// the coroutine frame. Keep such a lambda alive until its task finishes (name
// it), or pass what it needs as parameters, which the frame copies.

#include <atomic>
#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/async/executor.h"

namespace voxlet {

template <typename T = void>
class Task;

namespace detail {

struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr exception;

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      auto next = h.promise().continuation;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };

  std::suspend_always initial_suspend() noexcept { return {}; }
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() { exception = std::current_exception(); }
};

template <typename T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object();
  template <typename U>
  void return_value(U&& v) { value.emplace(std::forward<U>(v)); }
  T take() {
    if (exception) std::rethrow_exception(exception);
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object();
  void return_void() {}
  void take() {
    if (exception) std::rethrow_exception(exception);
  }
};

}  // namespace detail

template <typename T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  explicit Task(Handle h) : handle_(h) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  bool valid() const { return static_cast<bool>(handle_); }

  auto operator co_await() && noexcept {
    struct Awaiter {
      Handle handle;
      bool await_ready() noexcept { return !handle || handle.done(); }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        handle.promise().continuation = awaiting;
        return handle;
      }
      T await_resume() { return handle.promise().take(); }
    };
    return Awaiter{handle_};
  }

 private:
  Handle handle_;
};

namespace detail {
template <typename T>
Task<T> Promise<T>::get_return_object() {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

// Awaitable that continues the coroutine on `executor` (always via post).
struct ResumeOn {
  Executor& executor;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) const { executor.post([h] { h.resume(); }); }
  void await_resume() const noexcept {}
};
inline ResumeOn resumeOn(Executor& executor) { return ResumeOn{executor}; }

// Awaitable that continues on the main thread after `delay`.
struct SleepFor {
  MainExecutor& executor;
  Duration delay;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) const { executor.postAfter(delay, [h] { h.resume(); }); }
  void await_resume() const noexcept {}
};
inline SleepFor sleepFor(MainExecutor& executor, Duration delay) { return SleepFor{executor, delay}; }

namespace detail {
void logEscapedException() noexcept;

struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    // Nobody awaits a detached task: its error is logged, never fatal.
    void unhandled_exception() noexcept { logEscapedException(); }
  };
};

inline Detached runDetached(Executor& executor, Task<void> task) {
  co_await resumeOn(executor);
  co_await std::move(task);
}

template <typename T, typename F>
Detached runDetachedWith(Executor& executor, Task<T> task, F onDone) {
  co_await resumeOn(executor);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    onDone();
  } else {
    onDone(co_await std::move(task));
  }
}
}  // namespace detail

// Starts `task` on `executor`, detached. Never runs it inside this call.
inline void spawn(Executor& executor, Task<void> task) { detail::runDetached(executor, std::move(task)); }

// As above, and hands the result to `onDone` on the thread that finished it.
template <typename T, typename F>
void spawn(Executor& executor, Task<T> task, F onDone) {
  detail::runDetachedWith(executor, std::move(task), std::move(onDone));
}

// Runs `fn` on `queue`, then resumes on the executor that awaited.
template <typename F>
auto runOn(Executor& queue, F fn) -> Task<std::invoke_result_t<F>> {
  Executor* back = Executor::current();
  co_await resumeOn(queue);
  if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
    fn();
    if (back) co_await resumeOn(*back);
  } else {
    auto result = fn();
    if (back) co_await resumeOn(*back);
    co_return result;
  }
}

// One-shot result delivered by a callback. The first resolve wins; later ones
// are ignored, so a racing time-out and answer complete the waiter once.
template <typename T>
class Completion {
 public:
  Completion() : state_(std::make_shared<State>()) {}

  // Returns false when the completion was already resolved.
  bool resolve(T value) const {
    std::coroutine_handle<> waiter;
    Executor* executor = nullptr;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->value) return false;
      state_->value.emplace(std::move(value));
      waiter = std::exchange(state_->waiter, {});
      executor = state_->resumeOn;
    }
    if (waiter) {
      if (executor) executor->post([waiter] { waiter.resume(); });
      else waiter.resume();
    }
    return true;
  }

  bool isResolved() const {
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value();
  }

  auto operator co_await() const noexcept {
    struct Awaiter {
      std::shared_ptr<typename Completion::State> state;
      bool await_ready() {
        std::lock_guard lock(state->mutex);
        return state->value.has_value();
      }
      bool await_suspend(std::coroutine_handle<> h) {
        std::lock_guard lock(state->mutex);
        if (state->value) return false;
        state->waiter = h;
        state->resumeOn = Executor::current();
        return true;
      }
      T await_resume() {
        std::lock_guard lock(state->mutex);
        return std::move(*state->value);
      }
    };
    return Awaiter{state_};
  }

 private:
  struct State {
    std::mutex mutex;
    std::optional<T> value;
    std::coroutine_handle<> waiter;
    Executor* resumeOn = nullptr;
  };
  std::shared_ptr<State> state_;
};

struct Unit {
  bool operator==(const Unit&) const = default;
};

class CancellationToken {
 public:
  CancellationToken() = default;
  bool isCancelled() const { return flag_ && flag_->load(); }

 private:
  friend class CancellationSource;
  explicit CancellationToken(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  std::shared_ptr<std::atomic<bool>> flag_;
};

class CancellationSource {
 public:
  CancellationSource() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void cancel() const { flag_->store(true); }
  bool isCancelled() const { return flag_->load(); }
  CancellationToken token() const { return CancellationToken(flag_); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace voxlet
