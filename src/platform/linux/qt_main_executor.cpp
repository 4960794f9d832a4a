#include "platform/linux/qt_main_executor.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <cxxabi.h>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/log.h"
#include "platform/thread_cpu_time.h"

namespace voxlet {

namespace {

std::atomic<int64_t> gReportLimitMs{-1};

std::string demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> plain(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(name);
}

// NOTE: demangling a coroutine's or a lambda's long name takes milliseconds,
// and on a busy machine it came right after the slow work it reports, so the
// probe made the next event later still. The same few kinds of work recur.
const std::string& demangledOnce(const char* name) {
  thread_local std::unordered_map<const char*, std::string> names;
  auto found = names.find(name);
  if (found == names.end()) found = names.emplace(name, demangled(name)).first;
  return found->second;
}

}  // namespace

void QtMainExecutor::reportWorkOver(std::chrono::milliseconds limit) { gReportLimitMs.store(limit.count()); }

void QtMainExecutor::run(const std::function<void()>& work) {
  ScopedCurrent scope(this);
  const int64_t limit = gReportLimitMs.load(std::memory_order_relaxed);
  if (limit < 0) {
    work();
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  const int64_t cpuBefore = threadCpuMs();
  work();
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (took > limit)
    log(LogLevel::INFO, LogCategory::App,
        "GUI thread busy " + std::to_string(took) + " ms (" + std::to_string(threadCpuMs() - cpuBefore) +
            " ms on a core) in " + demangledOnce(work.target_type().name()));
}

QtMainExecutor::QtMainExecutor() : context_(new QObject()) { context_->setObjectName("main executor"); }

QtMainExecutor::~QtMainExecutor() { delete context_; }

void QtMainExecutor::post(std::function<void()> work) {
  QMetaObject::invokeMethod(
      context_,
      [this, work = std::move(work)] { run(work); },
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
      run(work);
    });
  });
  return handle;
}

const Clock& QtMainExecutor::clock() const { return SystemClock::instance(); }

}  // namespace voxlet
