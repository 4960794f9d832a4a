#include "ui/relative_date_text.h"

#include <cstdlib>

namespace voxlet {

std::string abbreviatedRelativeTime(WallTime date, WallTime now) {
  const long long delta = std::chrono::duration_cast<std::chrono::seconds>(now - date).count();
  const bool ahead = delta < 0;
  const long long s = std::llabs(delta);
  constexpr long long minute = 60, hour = 3600, day = 86400, week = 7 * day, month = 30 * day, year = 365 * day;
  long long count;
  std::string unit;
  if (s < minute) count = s, unit = "sec.";
  else if (s < hour) count = s / minute, unit = "min.";
  else if (s < day) count = s / hour, unit = "hr.";
  else if (s < week) count = s / day, unit = s / day == 1 ? "day" : "days";
  else if (s < month) count = s / week, unit = "wk.";
  else if (s < year) count = s / month, unit = "mo.";
  else count = s / year, unit = "yr.";
  const std::string amount = std::to_string(count) + " " + unit;
  return ahead ? "in " + amount : amount + " ago";
}

}  // namespace voxlet
