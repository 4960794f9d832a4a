#pragma once
// A thread whose Qt objects live on it, for the stand-ins built on Qt's event
// loop. The owner starts `thread`, creates `context` there (or moves it
// there) and parents its Qt objects to it.

#include <QMetaObject>
#include <QObject>
#include <QThread>

namespace voxlet {

struct QtWorkerThread {
  QThread thread;
  QObject* context = nullptr;  // lives on `thread`

  // Queues `fn` to run on the thread.
  template <typename F>
  void post(F fn) {
    QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
  }
  // Runs `fn` on the thread and waits for it (at once when already there).
  template <typename F>
  void runBlocking(F fn) {
    if (QThread::currentThread() == &thread) fn();
    else QMetaObject::invokeMethod(context, std::move(fn), Qt::BlockingQueuedConnection);
  }
};

}  // namespace voxlet
