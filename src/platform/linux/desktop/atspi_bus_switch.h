#pragma once
// The desktop's accessibility switch: the AT-SPI bus's org.a11y.Status
// IsEnabled property on the session bus. Applications expose their trees
// (and accept edits) only while it is on.
//
// Thread-safety: Qt's shared session-bus connection, usable from any thread.
// The calls block until the bus answers (or times out): the settings page
// makes them on its worker.

#include "platform/result.h"

namespace voxlet {

bool isAccessibilityBusEnabled();
// Sets IsEnabled; fails when the bus service is missing or refuses.
Status enableAccessibilityBus();

}  // namespace voxlet
