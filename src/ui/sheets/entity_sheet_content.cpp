#include "ui/sheets/entity_sheet_content.h"

#include <algorithm>
#include <ctime>

#include "ui/theme.h"

namespace voxlet {

bool isHiddenEntityType(EntityType type) {
  return type == EntityType::dateTime || type == EntityType::date || type == EntityType::url;
}

bool isListed(const EntityRecord& record, std::optional<EntityType> selectedType) {
  if (isHiddenEntityType(record.type)) return false;
  return !selectedType || record.type == *selectedType;
}

size_t visibleEntityCount(const EntityStore& store) {
  size_t count = store.entities().size();
  for (EntityType type : kAllEntityTypes)
    if (isHiddenEntityType(type)) count -= store.count(type);
  return count;
}

std::vector<EntityPill> entityPills(const EntityStore& store, std::optional<EntityType> selectedType) {
  std::vector<EntityPill> pills;
  pills.push_back({"All", static_cast<int>(visibleEntityCount(store)), !selectedType, std::nullopt});
  for (EntityType type : kAllEntityTypes) {
    if (isHiddenEntityType(type)) continue;
    const size_t count = store.count(type);
    if (count == 0) continue;
    pills.push_back({std::string(displayName(type)), static_cast<int>(count), selectedType == type, type});
  }
  return pills;
}

std::string entityTypeIcon(EntityType type) {
  switch (type) {
    case EntityType::person: return "person.fill";
    case EntityType::organization: return "building.2.fill";
    case EntityType::place: return "mappin.circle.fill";
    case EntityType::event: return "calendar";
    case EntityType::dateTime: return "clock.fill";
    case EntityType::product: return "shippingbox.fill";
    case EntityType::work: return "doc.text.fill";
    case EntityType::concept_: return "lightbulb.fill";
    case EntityType::tech: return "cpu.fill";
    case EntityType::other: return "tag.fill";
    case EntityType::date: return "calendar.badge.clock";
    case EntityType::address: return "location.fill";
    case EntityType::phone: return "phone.fill";
    case EntityType::url: return "link";
  }
  return "tag.fill";
}

QColor entityTypeColor(EntityType type) {
  // The platform's standard colours where the type has no token.
  switch (type) {
    case EntityType::person: return Theme::accent();
    case EntityType::organization: return Theme::warning();
    case EntityType::place: return Theme::success();
    case EntityType::event: return colorFromHex("AF52DE");
    case EntityType::dateTime: return colorFromHex("FF9500");
    case EntityType::product: return colorFromHex("32ADE6");
    case EntityType::work: return colorFromHex("5856D6");
    case EntityType::concept_: return colorFromHex("FFCC00");
    case EntityType::tech: return colorFromHex("00C7BE");
    case EntityType::other: return colorFromHex("8E8E93");
    case EntityType::date: return colorFromHex("FF9500");
    case EntityType::address: return colorFromHex("34C759");
    case EntityType::phone: return colorFromHex("007AFF");
    case EntityType::url: return colorFromHex("30B0C7");
  }
  return colorFromHex("8E8E93");
}

std::string activityKindIcon(EntityActivityEntry::Kind kind) {
  switch (kind) {
    case EntityActivityEntry::Kind::extraction: return "cpu";
    case EntityActivityEntry::Kind::skipped: return "forward.fill";
    case EntityActivityEntry::Kind::textChange: return "text.cursor";
    case EntityActivityEntry::Kind::info: return "info.circle";
  }
  return "info.circle";
}

QColor activityKindColor(EntityActivityEntry::Kind kind) {
  switch (kind) {
    case EntityActivityEntry::Kind::extraction: return colorFromHex("34C759");
    case EntityActivityEntry::Kind::skipped: return colorFromHex("8E8E93");
    case EntityActivityEntry::Kind::textChange: return colorFromHex("FF9500");
    case EntityActivityEntry::Kind::info: return Theme::textTertiary();
  }
  return Theme::textTertiary();
}

std::string entityCountBadge(int count) { return std::to_string(count) + "x"; }
std::string entityPillCount(int count) { return "(" + std::to_string(count) + ")"; }

std::string activityLogTime(WallTime time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  localtime_r(&t, &parts);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &parts);
  return text;
}

std::string activityLogText(const std::vector<EntityActivityEntry>& log) {
  std::string text;
  for (size_t i = 0; i < log.size(); ++i) {
    if (i) text += '\n';
    text += "[" + activityLogTime(log[i].timestamp) + "] " + log[i].message;
    if (log[i].detail) text += " \u2014 " + *log[i].detail;
  }
  return text;
}

std::string entityModelStatusText(const ModelBootstrapService::EntityModelState& state) {
  using Kind = ModelBootstrapService::EntityModelState::Kind;
  const std::string percent = std::to_string(static_cast<int>(std::clamp(state.progress, 0.0, 1.0) * 100)) + "%";
  switch (state.kind) {
    case Kind::idle:
    case Kind::loaded: return {};
    case Kind::downloading:
      if (state.reason.empty()) return "Downloading the entity model\u2026 " + percent;
      return "The entity model did not load (" + state.reason + "):\ndownloading it again\u2026 " + percent;
    case Kind::loading:
      if (state.reason.empty()) return "Loading the entity model\u2026";
      return "The entity model did not load (" + state.reason + "):\nloading the copy downloaded again\u2026";
    case Kind::failed:
      return "The entity model is not available: " + state.reason + ".\nTurn the switch off and on to try again";
  }
  return {};
}

std::string entityEmptyHint(bool extractionOn, const std::string& modelStatus) {
  if (extractionOn && !modelStatus.empty()) return modelStatus;
  if (extractionOn) return "Select text in any application: the names, places and\nother entities in it are listed here";
  return std::string("Turn on \"") + kEntityExtractionSwitchTitle + "\" above,\nthen select text in any application";
}

}  // namespace voxlet
