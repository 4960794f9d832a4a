#pragma once
// The entity sheet's rules without a display: which types stay hidden, the
// count order (stable, so ties keep the store's order), the filter, the pills
// row, the icons and colours of types and log kinds, and the activity log as
// copied text ("[HH:mm:ss] message — detail", one line per entry, newest
// first, local time).

#include <QColor>
#include <optional>
#include <string>
#include <vector>

#include "context/entity_activity.h"
#include "core/entity_store.h"
#include "core/sqlite_database.h"
#include "models/model_bootstrap_service.h"

namespace voxlet {

bool isHiddenEntityType(EntityType type);  // dateTime, date, url

std::vector<EntityRecord> sortedEntities(const std::vector<EntityRecord>& records);
std::vector<EntityRecord> visibleEntities(const std::vector<EntityRecord>& records);
std::vector<EntityRecord> filteredEntities(const std::vector<EntityRecord>& records,
                                           std::optional<EntityType> selectedType);

struct EntityPill {
  std::string title;
  std::optional<int> count;
  bool isSelected = false;
  std::optional<EntityType> type;  // none: "All"
};
// "All" first, then every visible type that has records, in type order.
std::vector<EntityPill> entityPills(const EntityStore& store, std::optional<EntityType> selectedType);

std::string entityTypeIcon(EntityType type);
QColor entityTypeColor(EntityType type);
std::string activityKindIcon(EntityActivityEntry::Kind kind);
QColor activityKindColor(EntityActivityEntry::Kind kind);

std::string entityCountBadge(int count);             // "12x"
std::string entityPillCount(int count);              // "(12)"
std::string activityLogTime(WallTime time);          // "14:03:07", local time
std::string activityLogText(const std::vector<EntityActivityEntry>& log);

inline constexpr const char* kEntityEmptyTitle = "No entities detected";
// Entities come from text the user selects in other applications while
// entity extraction is on; the hint says so, and how to turn it on. While
// the entity model is not ready it says where its bring-up stands instead.
inline constexpr const char* kEntityExtractionSwitchTitle = "Collect entities from selected text";
std::string entityEmptyHint(bool extractionOn, const std::string& modelStatus = {});
// What the entity model's bring-up is doing or why it stopped; empty once
// the model is loaded (or nothing was asked of it).
std::string entityModelStatusText(const ModelBootstrapService::EntityModelState& state);

}  // namespace voxlet
