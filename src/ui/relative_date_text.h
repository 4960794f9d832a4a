#pragma once
// A short relative time with abbreviated units, as the history and entity
// sheets show it: "12 sec. ago", "5 min. ago", "3 hr. ago", "1 day ago",
// "2 wk. ago", "4 mo. ago", "1 yr. ago", and "in 5 min." for a time ahead.
// Pure; needs no display.

#include <string>

#include "platform/async/clock.h"

namespace voxlet {

std::string abbreviatedRelativeTime(WallTime date, WallTime now);

}  // namespace voxlet
