#include "platform/linux/qt_main_executor.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

namespace voxlet {

QtMainExecutor::QtMainExecutor() : context_(new QObject()) {}

QtMainExecutor::~QtMainExecutor() { delete context_; }

void QtMainExecutor::post(std::function<void()> work) {
  QMetaObject::invokeMethod(
      context_,
      [this, work = std::move(work)] {
        ScopedCurrent scope(this);
        work();
      },
      Qt::QueuedConnection);
}

bool QtMainExecutor::runsTasksOnCurrentThread() const { return QThread::currentThread() == context_->thread(); }

TimerHandle QtMainExecutor::postAfter(Duration delay, std::function<void()> work) {
  TimerHandle handle;
  const auto ms = std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(delay).count());
  auto flag = handle.flag();
  // Timers must be created on the GUI thread.
  post([this, ms, flag, work = std::move(work)]() mutable {
    QTimer::singleShot(std::chrono::milliseconds(ms), Qt::PreciseTimer, context_, [this, flag, work = std::move(work)] {
      if (flag->load()) return;
      ScopedCurrent scope(this);
      work();
    });
  });
  return handle;
}

const Clock& QtMainExecutor::clock() const { return SystemClock::instance(); }

}  // namespace voxlet
