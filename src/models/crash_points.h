#pragma once
// Named points between the steps of a change on disk that must survive the
// process being killed at any moment (the model pipeline; a model replaced by
// rename). A test observes them to copy the disk as a kill there would leave
// it, then starts a fresh run from that copy. Nothing observes them in the
// product.
//
// Thread-safe: points are reached on worker threads.

#include <functional>
#include <string_view>

namespace voxlet::crash_points {

using Observer = std::function<void(std::string_view point)>;

// An empty observer stops observing.
void setObserver(Observer observer);
void reached(std::string_view point);

}  // namespace voxlet::crash_points
