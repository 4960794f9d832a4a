// Voxlet's entry point: the processor check, the toolkit, where the log goes,
// one instance per session, the production graph, the event loop.

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QMetaEnum>
#include <QThread>
#include <QWidget>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "main/composition_root.h"
#include "platform/build_info.h"
#include "platform/cpu_features.h"
#include "platform/linux/qt_main_executor.h"
#include "platform/linux/single_instance.h"
#include "platform/linux/toolkit_warmup.h"
#include "platform/log.h"
#include "platform/log_level.h"
#include "platform/paths.h"
#include "platform/system_log.h"
#include "platform/thread_cpu_time.h"

namespace {

// NOTE: runs before every ordinary static initialiser, some of which belong to
// the engine's kernels and may already use the instructions checked here.
// This file is compiled for the baseline, so the check itself is safe.
__attribute__((constructor(101))) void requireEngineInstructionSet() {
  const auto missing = voxlet::cpu::missingFeatures(voxlet::kEngineArchitectureLevel, voxlet::cpu::supportedFeatures());
  if (missing.empty()) return;
  const std::string message = voxlet::cpu::unsupportedProcessorMessage(voxlet::kEngineArchitectureLevel, missing);
  std::fprintf(stderr, "voxlet: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(EXIT_FAILURE);
}

// `voxlet --toggle` and its kin: hand the action to the running instance and
// exit, without a window or a GUI connection (desktop shortcuts run it).
int sendRemoteAction(int argc, char** argv, voxlet::RemoteAction action, const char* flag) {
  using voxlet::SingleInstance;
  QCoreApplication core(argc, argv);
  switch (SingleInstance::sendAction(action)) {
    case SingleInstance::Delivery::delivered: return 0;
    case SingleInstance::Delivery::noInstance:
      std::fprintf(stderr, "voxlet %s: Voxlet is not running; start it first.\n", flag);
      return 1;
    case SingleInstance::Delivery::noSessionBus:
      std::fprintf(stderr, "voxlet %s: no session bus, so the running Voxlet cannot be reached.\n", flag);
      return 1;
    case SingleInstance::Delivery::failed:
      std::fprintf(stderr, "voxlet %s: the running Voxlet did not answer.\n", flag);
      return 1;
  }
  return 1;
}

// With the stall probe on, each event the GUI thread took longer than the
// limit to deliver is logged with its receiver and type, so a stall names
// what ran. Off (one comparison per event) otherwise.
class ProbedApplication final : public QApplication {
 public:
  ProbedApplication(int& argc, char** argv) : QApplication(argc, argv) {}

  void reportDeliveriesOver(long limitMs) { limitMs_ = limitMs; }

  bool notify(QObject* receiver, QEvent* event) override {
    // Only the outermost delivery on the GUI thread: nested ones are part of it.
    if (limitMs_ < 0 || nested_ || QThread::currentThread() != thread()) return QApplication::notify(receiver, event);
    // Read before delivery: the receiver or the event may be gone after it.
    const char* className = receiver->metaObject()->className();
    QString name = receiver->objectName();
    // An unnamed window is told apart by its size.
    if (name.isEmpty() && receiver->isWidgetType()) {
      const QSize size = static_cast<QWidget*>(receiver)->size();
      name = QString("%1x%2").arg(size.width()).arg(size.height());
    }
    const QEvent::Type type = event->type();
    nested_ = true;
    QElapsedTimer clock;
    clock.start();
    const int64_t cpuBefore = voxlet::threadCpuMs();
    const bool handled = QApplication::notify(receiver, event);
    const qint64 took = clock.elapsed();
    nested_ = false;
    if (took > limitMs_) {
      // The thread's own CPU time tells work from waiting (on another
      // process, the disk, or a core taken by someone else).
      const int64_t cpu = voxlet::threadCpuMs() - cpuBefore;
      const char* typeName = QMetaEnum::fromType<QEvent::Type>().valueToKey(type);
      voxlet::log(voxlet::LogLevel::INFO, voxlet::LogCategory::App,
                  "GUI thread busy " + std::to_string(took) + " ms (" + std::to_string(cpu) + " ms on a core): " +
                      (typeName ? std::string(typeName) : std::to_string(static_cast<int>(type))) + " to " +
                      className + (name.isEmpty() ? std::string() : " \"" + name.toStdString() + "\""));
    }
    return handled;
  }

 private:
  long limitMs_ = -1;
  bool nested_ = false;
};

// For the road benchmark: with VOXLET_GUI_STALL_MS=<n> set, each time the
// GUI thread's event loop turned more than n ms late is logged, so a
// benchmark can tell the longest stall on the road from the log.
// What made it late is logged from the start, also while the graph is built
// (see ProbedApplication); the beat starts once the graph is there.
std::optional<long> stallLimitMs() {
  const char* threshold = std::getenv("VOXLET_GUI_STALL_MS");
  if (!threshold) return std::nullopt;
  return std::strtol(threshold, nullptr, 10);
}

void watchGuiStalls(QObject* parent, long limit) {
  constexpr int kBeatMs = 4;
  auto* beat = new QTimer(parent);
  beat->setTimerType(Qt::PreciseTimer);
  beat->setInterval(kBeatMs);
  auto clock = std::make_shared<QElapsedTimer>();
  clock->start();
  // The thread's CPU time over the late beat tells many short events (or one
  // the event probe does not see) from a thread that did not run, and its
  // wait for a core tells a busy machine from a thread blocked in a call.
  auto schedule = std::make_shared<voxlet::ThreadSchedule>();
  auto last = std::make_shared<voxlet::ThreadSchedule::Reading>(schedule->read());
  QObject::connect(beat, &QTimer::timeout, [clock, schedule, last, limit] {
    const qint64 late = clock->restart() - kBeatMs;
    const auto now = schedule->read();
    if (late > limit) {
      std::string line = "GUI thread stalled " + std::to_string(late) + " ms (" +
                         std::to_string(now.onCoreMs - last->onCoreMs) + " ms on a core";
      if (now.waitingMs && last->waitingMs)
        line += ", " + std::to_string(*now.waitingMs - *last->waitingMs) + " ms waiting for one";
      voxlet::log(voxlet::LogLevel::INFO, voxlet::LogCategory::App, line + ")");
    }
    *last = now;
  });
  beat->start();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace voxlet;
  for (int i = 1; i < argc; ++i)
    if (auto action = remoteActionFromFlag(argv[i])) return sendRemoteAction(argc, argv, *action, argv[i]);
  // Qt paints an X11 window into memory it shares with the X server, and
  // before each frame waits for the server to finish reading the last one: a
  // round trip per frame of the recorder panel's animation, which a busy
  // server answers tens of milliseconds late. Sent over the socket instead,
  // a frame is never waited for; the user's own choice is kept.
  setenv("QT_XCB_NO_MITSHM", "1", 0);
  const std::string version(kApplicationVersion);
  ProbedApplication qt(argc, argv);
  QApplication::setApplicationName("Voxlet");
  QApplication::setApplicationVersion(QString::fromStdString(version));
  QApplication::setDesktopFileName("voxlet");

  // DEBUG lines carry what plugins send and what the user searches for, and
  // other lines quote what the user dictates only at DEBUG: they are written
  // only when the user asks for them.
  const char* debugLogging = std::getenv(kDebugLoggingVariable);
  setMinimumLogLevel(
      requestedMinimumLogLevel(debugLogging ? std::optional<std::string_view>(debugLogging) : std::nullopt));

  // Besides standard error, so that a user who starts the app from a menu
  // can still read why something failed.
  std::shared_ptr<SystemLogWriter> systemLog = makeSystemLogWriter();
  setLevelledLogSink([systemLog](LogLevel level, std::string_view line) { systemLog->write(level, line); });

  SingleInstance instance;
  switch (instance.claim()) {
    case SingleInstance::Claim::primary: break;
    case SingleInstance::Claim::otherActivated:
      log(LogLevel::INFO, LogCategory::App, "Voxlet is already running; its window was brought to the front");
      std::fprintf(stderr, "Voxlet is already running; its window was brought to the front.\n");
      return 0;
    case SingleInstance::Claim::otherUnreachable:
      log(LogLevel::ERROR, LogCategory::App, "Voxlet is already running but did not answer; not starting a second one");
      std::fprintf(stderr, "Voxlet is already running but did not answer; not starting a second one.\n");
      return 1;
    case SingleInstance::Claim::noSessionBus:
      log(LogLevel::WARN, LogCategory::App, "No session bus: a second instance cannot be detected");
      break;
  }

  log(LogLevel::INFO, LogCategory::App, "Voxlet " + version + " starting");
  log(LogLevel::INFO, LogCategory::App, "Logging to " + systemLog->destination());
  if (minimumLogLevel() == LogLevel::DEBUG)
    log(LogLevel::INFO, LogCategory::App, std::string("Debug logging is on (") + kDebugLoggingVariable + ")");
  // Before any store opens a file in it.
  if (Status made = paths::ensureVoxletDirectory(); !made.ok())
    log(LogLevel::ERROR, LogCategory::App, made.error().message);
  int code = 0;
  {
    const auto stallLimit = stallLimitMs();
    if (stallLimit) {
      qt.reportDeliveriesOver(*stallLimit);
      QtMainExecutor::reportWorkOver(std::chrono::milliseconds(*stallLimit));
    }
    ToolkitWarmup warmup;
    Application application;
    if (stallLimit) watchGuiStalls(&qt, *stallLimit);
    instance.onActivate = [&application] { application.showMainWindow(); };
    instance.onAction = [&application](RemoteAction action) { application.perform(action); };
    code = application.run();
    instance.onActivate = nullptr;
    instance.onAction = nullptr;
  }
  setLevelledLogSink(nullptr);
  return code;
}
