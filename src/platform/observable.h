#pragma once
// Observables in plain C++: Signal<Args...> with RAII Subscription, and
// Published<T> (a value that tells its subscribers after every assignment).
// Connecting, disconnecting and emitting are thread-safe; slots run on the
// emitting thread. A slot disconnected during an emission is not called after.

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace voxlet {

// Disconnects its slot when destroyed or reset. Move-only.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> disconnect) : disconnect_(std::move(disconnect)) {}
  Subscription(Subscription&& other) noexcept : disconnect_(std::exchange(other.disconnect_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      disconnect_ = std::exchange(other.disconnect_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }

  void reset() {
    if (auto d = std::exchange(disconnect_, nullptr)) d();
  }
  bool active() const { return static_cast<bool>(disconnect_); }

 private:
  std::function<void()> disconnect_;
};

// Holds several subscriptions for an owner (a widget, a service).
class SubscriptionBag {
 public:
  void add(Subscription s) { items_.push_back(std::move(s)); }
  SubscriptionBag& operator+=(Subscription s) {
    add(std::move(s));
    return *this;
  }
  void clear() { items_.clear(); }

 private:
  std::vector<Subscription> items_;
};

template <typename... Args>
class Signal {
 public:
  using Slot = std::function<void(const Args&...)>;

  Signal() : state_(std::make_shared<State>()) {}
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  [[nodiscard]] Subscription connect(Slot slot) const {
    auto entry = std::make_shared<Entry>();
    entry->slot = std::move(slot);
    {
      std::lock_guard lock(state_->mutex);
      state_->entries.push_back(entry);
    }
    std::weak_ptr<State> weakState = state_;
    std::weak_ptr<Entry> weakEntry = entry;
    return Subscription([weakState, weakEntry] {
      auto e = weakEntry.lock();
      if (e) e->connected.store(false);
      if (auto s = weakState.lock()) {
        std::lock_guard lock(s->mutex);
        std::erase_if(s->entries, [&](const auto& item) { return item == e; });
      }
    });
  }

  void notify(const Args&... args) const {
    std::vector<std::shared_ptr<Entry>> snapshot;
    {
      std::lock_guard lock(state_->mutex);
      snapshot = state_->entries;
    }
    for (const auto& entry : snapshot) {
      if (entry->connected.load()) entry->slot(args...);
    }
  }
  void operator()(const Args&... args) const { notify(args...); }

  size_t slotCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->entries.size();
  }

 private:
  struct Entry {
    Slot slot;
    std::atomic<bool> connected{true};
  };
  struct State {
    std::mutex mutex;
    std::vector<std::shared_ptr<Entry>> entries;
  };
  std::shared_ptr<State> state_;
};

// A published property. Lives on one sequence (normally the main thread);
// every assignment publishes, even an unchanged value — subscribers that
// want changes only use subscribeDistinct.
template <typename T>
class Published {
 public:
  Published() = default;
  explicit Published(T initial) : value_(std::move(initial)) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  const T& get() const { return value_; }
  const T& operator*() const { return value_; }
  const T* operator->() const { return &value_; }
  operator const T&() const { return value_; }  // NOLINT(implicit)

  void set(T value) {
    value_ = std::move(value);
    changed_.notify(value_);
  }
  Published& operator=(T value) {
    set(std::move(value));
    return *this;
  }

  // Slot runs after each assignment with the new value.
  [[nodiscard]] Subscription subscribe(std::function<void(const T&)> slot) const {
    return changed_.connect(std::move(slot));
  }

  // As subscribe, but skips assignments equal to the last value delivered
  // (starting from the current one).
  [[nodiscard]] Subscription subscribeDistinct(std::function<void(const T&)> slot) const {
    auto last = std::make_shared<T>(value_);
    return changed_.connect([last, slot = std::move(slot)](const T& v) {
      if (v == *last) return;
      *last = v;
      slot(v);
    });
  }

 private:
  T value_{};
  Signal<T> changed_;
};

}  // namespace voxlet
