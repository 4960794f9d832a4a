#include "models/crash_points.h"

#include <memory>
#include <mutex>

namespace voxlet::crash_points {

namespace {

std::mutex gMutex;
std::shared_ptr<const Observer> gObserver;

}  // namespace

void setObserver(Observer observer) {
  std::lock_guard lock(gMutex);
  gObserver = observer ? std::make_shared<const Observer>(std::move(observer)) : nullptr;
}

void reached(std::string_view point) {
  std::shared_ptr<const Observer> observer;
  {
    std::lock_guard lock(gMutex);
    observer = gObserver;
  }
  if (observer) (*observer)(point);
}

}  // namespace voxlet::crash_points
