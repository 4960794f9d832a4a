#pragma once
// The entity sheet's rules without a display: which types stay hidden, the
// filter, the pills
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

// Whether the list shows `record` with `selectedType` chosen (none: "All"):
// a visible type, and the chosen one if any. The store keeps its list in
// count order, ties in the order they came, so the rows are its records that
// pass, in its order.
bool isListed(const EntityRecord& record, std::optional<EntityType> selectedType);
// The number of records the "All" pill counts: every one of a visible type.
size_t visibleEntityCount(const EntityStore& store);

struct EntityPill {
  std::string title;
  std::optional<int> count;
  bool isSelected = false;
  std::optional<EntityType> type;  // none: "All"
};
// "All" first, then every visible type that has records, in type order.
// Counted by the store, without a pass over its list.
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
