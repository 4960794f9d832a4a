#include "core/entity_types.h"

namespace voxlet {
namespace {

struct Names {
  std::string_view raw;
  std::string_view display;
};

constexpr std::array<Names, 14> kNames = {{{"person", "Person"},
                                           {"organization", "Org"},
                                           {"place", "Place"},
                                           {"event", "Event"},
                                           {"dateTime", "DateTime"},
                                           {"product", "Product"},
                                           {"work", "Work"},
                                           {"concept", "Concept"},
                                           {"tech", "Tech"},
                                           {"other", "Other"},
                                           {"date", "Date"},
                                           {"address", "Address"},
                                           {"phone", "Phone"},
                                           {"url", "URL"}}};

}  // namespace

std::string_view rawValue(EntityType type) { return kNames[static_cast<size_t>(type)].raw; }
std::string_view displayName(EntityType type) { return kNames[static_cast<size_t>(type)].display; }

std::optional<EntityType> entityTypeFromRaw(std::string_view raw) {
  for (EntityType type : kAllEntityTypes)
    if (rawValue(type) == raw) return type;
  return std::nullopt;
}

}  // namespace voxlet
