#pragma once
// The kinds of named entity that extraction reports, and one extracted entity.
// Plain values; the entity extraction service produces them and the entity
// store keeps them.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace voxlet {

// NOTE: `concept` is a C++ keyword, hence `concept_`; its raw value is still "concept".
enum class EntityType { person, organization, place, event, dateTime, product, work, concept_, tech, other, date,
                        address, phone, url };

inline constexpr std::array<EntityType, 14> kAllEntityTypes = {
    EntityType::person, EntityType::organization, EntityType::place,   EntityType::event, EntityType::dateTime,
    EntityType::product, EntityType::work,        EntityType::concept_, EntityType::tech,  EntityType::other,
    EntityType::date,   EntityType::address,      EntityType::phone,   EntityType::url};

std::string_view rawValue(EntityType type);     // the case name: "person", "dateTime", ...
std::string_view displayName(EntityType type);  // "Person", "Org", ..., "URL"
std::optional<EntityType> entityTypeFromRaw(std::string_view raw);

struct ExtractedEntity {
  std::string name;
  EntityType type = EntityType::other;
  std::optional<std::string> subcategory;
  std::optional<std::string> context;  // the text the entity was found in
  bool operator==(const ExtractedEntity&) const = default;
};

}  // namespace voxlet
