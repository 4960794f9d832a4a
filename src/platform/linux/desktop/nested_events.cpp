#include "platform/linux/desktop/nested_events.h"

#include <QEventLoop>
#include <QTimer>

namespace voxlet {

using namespace std::chrono_literals;

void runEventsFor(std::chrono::milliseconds span) {
  QEventLoop loop;
  QTimer::singleShot(span, &loop, &QEventLoop::quit);
  loop.exec(QEventLoop::ExcludeUserInputEvents);
}

bool runEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    runEventsFor(10ms);
  }
  return true;
}

}  // namespace voxlet
