#pragma once
// One line of the selection entity tracker's activity log: what its selection
// watching and extraction did, when. Plain values.

#include <optional>
#include <string>

#include "platform/async/clock.h"
#include "platform/uuid.h"

namespace voxlet {

struct EntityActivityEntry {
  enum class Kind { extraction, skipped, textChange, info };

  Uuid id;
  WallTime timestamp;
  std::string message;
  std::optional<std::string> detail;
  Kind kind = Kind::info;

  bool operator==(const EntityActivityEntry&) const = default;
};

}  // namespace voxlet
