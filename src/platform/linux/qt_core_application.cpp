#include "platform/linux/qt_core_application.h"

#include <QCoreApplication>

#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

namespace voxlet {

void ensureCoreApplication() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (QCoreApplication::instance()) return;
    if (::gettid() == ::getpid()) {
      // On the process's main thread (tests, benchmarks): Qt's main thread
      // is then the real one.
      static int argc = 1;
      static char name[] = "voxlet";
      static char* argv[] = {name, nullptr};
      static QCoreApplication* app = new QCoreApplication(argc, argv);
      (void)app;
      return;
    }
    // NOTE: the application object is never destroyed: tearing it down while
    // other threads may still use Qt at exit is worse than leaving it.
    std::promise<void> made;
    std::thread([&made] {
      static int argc = 1;
      static char name[] = "voxlet";
      static char* argv[] = {name, nullptr};
      static QCoreApplication* app = new QCoreApplication(argc, argv);
      (void)app;
      made.set_value();
      for (;;) ::pause();
    }).detach();
    made.get_future().wait();
  });
}

}  // namespace voxlet
