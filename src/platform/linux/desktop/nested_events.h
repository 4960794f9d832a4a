#pragma once
// Waiting on the main thread for an answer that arrives as an event (a D-Bus
// signal, a socket becoming readable): a nested event loop that leaves user
// input queued, as QClipboard's own X11 reads do.

#include <chrono>
#include <functional>

namespace voxlet {

// Runs events until `done` holds (true) or `limit` passed (false).
bool runEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Runs events for `span`.
void runEventsFor(std::chrono::milliseconds span);

}  // namespace voxlet
