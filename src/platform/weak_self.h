#pragma once
// The lifetime token of an object that posts work which may run after the
// object is gone (timers, executor posts, coroutine resumptions). The object
// owns the token; posted work holds a weak reference and locks it first.
// Lock, reset and destruction happen on the object's own sequence.

#include <memory>

namespace voxlet {

template <class T>
class WeakSelf {
 public:
  explicit WeakSelf(T* self) : self_(std::make_shared<T*>(self)) {}
  ~WeakSelf() { reset(); }
  WeakSelf(const WeakSelf&) = delete;
  WeakSelf& operator=(const WeakSelf&) = delete;

  std::weak_ptr<T*> weak() const { return self_; }
  operator std::weak_ptr<T*>() const { return self_; }

  // From here on every weak reference locks to nothing; for objects whose
  // tear-down starts before their members are destroyed.
  void reset() {
    if (self_) *self_ = nullptr;
    self_.reset();
  }

 private:
  std::shared_ptr<T*> self_;
};

// The object behind a weak reference, or null once it is gone.
template <class T>
T* lock(const std::weak_ptr<T*>& weak) {
  auto held = weak.lock();
  return held ? *held : nullptr;
}

}  // namespace voxlet
