#pragma once
// The desktop's accessibility switch: the AT-SPI bus's org.a11y.Status
// IsEnabled property on the session bus. Applications expose their trees
// (and accept edits) only while it is on.
//
// Thread-safety: the calling thread's session-bus connection; call from the
// main thread.

#include "platform/result.h"

namespace voxlet {

bool isAccessibilityBusEnabled();
// Sets IsEnabled; fails when the bus service is missing or refuses.
Status enableAccessibilityBus();

}  // namespace voxlet
