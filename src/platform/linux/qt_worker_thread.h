#pragma once
// A thread whose Qt objects live on it, for the stand-ins built on Qt's event
// loop. The owner starts `thread`, creates `context` there (or moves it
// there) and parents its Qt objects to it; it stops the thread before the
// object goes away.
//
// Work crosses to the thread through a queue under our own lock and a posted
// call that carries no data: Qt's event queue synchronises through code that
// ThreadSanitizer cannot see, ours it can, so the sanitizer checks the
// network stand-ins without false alarms.

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace voxlet {

struct QtWorkerThread {
  QThread thread;
  QObject* context = nullptr;  // lives on `thread`

  QtWorkerThread() {
    std::lock_guard lock(registryMutex());
    registry()[&thread] = this;
  }
  ~QtWorkerThread() {
    std::lock_guard lock(registryMutex());
    registry().erase(&thread);
  }
  QtWorkerThread(const QtWorkerThread&) = delete;
  QtWorkerThread& operator=(const QtWorkerThread&) = delete;

  // Queues `fn` to run on the thread.
  template <typename F>
  void post(F fn) {
    {
      std::lock_guard lock(queueMutex_);
      queue_.emplace_back(std::move(fn));
    }
    QMetaObject::invokeMethod(context, [] { drainCurrentThread(); }, Qt::QueuedConnection);
  }
  // Runs `fn` on the thread and waits for it (at once when already there).
  template <typename F>
  void runBlocking(F fn) {
    if (QThread::currentThread() == &thread) {
      fn();
      return;
    }
    std::mutex mutex;
    std::condition_variable ran;
    bool done = false;
    post([&] {
      fn();
      std::lock_guard lock(mutex);
      done = true;
      ran.notify_one();
    });
    std::unique_lock lock(mutex);
    ran.wait(lock, [&] { return done; });
  }

 private:
  static std::mutex& registryMutex() {
    static std::mutex m;
    return m;
  }
  static std::unordered_map<QThread*, QtWorkerThread*>& registry() {
    static std::unordered_map<QThread*, QtWorkerThread*> r;
    return r;
  }
  static void drainCurrentThread() {
    QtWorkerThread* self = nullptr;
    {
      std::lock_guard lock(registryMutex());
      auto it = registry().find(QThread::currentThread());
      if (it != registry().end()) self = it->second;
    }
    if (self) self->drain();
  }
  void drain() {
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard lock(queueMutex_);
        if (queue_.empty()) return;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
  }

  std::mutex queueMutex_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace voxlet
