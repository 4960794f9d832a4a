// Voxlet's entry point: the toolkit, where the log goes, one instance per
// session, the production graph, the event loop.

#include <QApplication>
#include <cstdio>
#include <memory>

#include "main/composition_root.h"
#include "platform/linux/single_instance.h"
#include "platform/log.h"
#include "platform/system_log.h"

int main(int argc, char** argv) {
  using namespace voxlet;
  QApplication qt(argc, argv);
  QApplication::setApplicationName("Voxlet");
  QApplication::setApplicationVersion(VOXLET_VERSION);
  QApplication::setDesktopFileName("voxlet");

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

  log(LogLevel::INFO, LogCategory::App, std::string("Voxlet ") + VOXLET_VERSION + " starting");
  log(LogLevel::INFO, LogCategory::App, "Logging to " + systemLog->destination());
  int code = 0;
  {
    Application application;
    instance.onActivate = [&application] { application.showMainWindow(); };
    code = application.run();
    instance.onActivate = nullptr;
  }
  setLevelledLogSink(nullptr);
  return code;
}
