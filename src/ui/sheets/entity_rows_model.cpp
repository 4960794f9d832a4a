#include "ui/sheets/entity_rows_model.h"

#include <algorithm>
#include <unordered_set>

#include "ui/sheets/entity_sheet_content.h"

namespace voxlet {

QVariant EntityRowsModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::AccessibleTextRole || !index.isValid() || index.row() >= rowCount()) return {};
  const EntityRecord& record = at(index.row());
  return QString::fromStdString(record.name + ", " + record.displayType());
}

std::vector<const EntityRecord*> EntityRowsModel::listed() const {
  std::vector<const EntityRecord*> rows;
  const auto& all = store_.entities();
  rows.reserve(selectedType_ ? store_.count(*selectedType_) : all.size());
  for (const EntityRecord* record : all)
    if (isListed(*record, selectedType_)) rows.push_back(record);
  return rows;
}

void EntityRowsModel::setFilter(std::optional<EntityType> selectedType) {
  beginResetModel();
  selectedType_ = selectedType;
  rows_ = listed();
  endResetModel();
}

void EntityRowsModel::moveRow(size_t from, size_t to) {
  // Qt counts the destination before the move: one past the target going down.
  const int destination = static_cast<int>(to > from ? to + 1 : to);
  beginMoveRows({}, static_cast<int>(from), static_cast<int>(from), {}, destination);
  const auto first = rows_.begin();
  if (to > from) std::rotate(first + static_cast<ptrdiff_t>(from), first + static_cast<ptrdiff_t>(from) + 1,
                             first + static_cast<ptrdiff_t>(to) + 1);
  else std::rotate(first + static_cast<ptrdiff_t>(to), first + static_cast<ptrdiff_t>(from),
                   first + static_cast<ptrdiff_t>(from) + 1);
  endMoveRows();
}

void EntityRowsModel::storeChanged(const EntityListChange& change) {
  if (change.reset) {
    // Emptied: the rows let go of the records before the store frees them.
    beginResetModel();
    rows_ = listed();
    endResetModel();
    return;
  }
  std::unordered_set<const EntityRecord*> changed;
  for (const auto* ids : {&change.added, &change.updated})
    for (int64_t id : *ids)
      if (const EntityRecord* record = store_.entity(id); record && isListed(*record, selectedType_))
        changed.insert(record);
  if (changed.empty()) return;
  const std::vector<const EntityRecord*> target = listed();

  // The other rows keep their order in the store's new order: the changed
  // ones go to the end first, then each to its place from the top down, so
  // every move lands among rows that are already where they belong.
  std::vector<size_t> present;
  for (size_t row = 0; row < rows_.size(); ++row)
    if (changed.count(rows_[row])) present.push_back(row);
  for (auto it = present.rbegin(); it != present.rend(); ++it)
    if (*it + 1 < rows_.size()) moveRow(*it, rows_.size() - 1);
  for (size_t row = 0; row < target.size(); ++row) {
    const EntityRecord* record = target[row];
    if (!changed.count(record)) continue;
    // The rows above `row` are the target's already, so the record is below.
    const auto at = std::find(rows_.begin() + static_cast<ptrdiff_t>(std::min(row, rows_.size())), rows_.end(), record);
    if (at == rows_.end()) {
      beginInsertRows({}, static_cast<int>(row), static_cast<int>(row));
      rows_.insert(rows_.begin() + static_cast<ptrdiff_t>(row), record);
      endInsertRows();
    } else if (const auto from = static_cast<size_t>(at - rows_.begin()); from != row) {
      moveRow(from, row);
    }
  }
  if (rows_ != target) {
    // Not reachable while the store keeps its order; a full layout keeps the view right if it ever is.
    beginResetModel();
    rows_ = target;
    endResetModel();
  }
}

}  // namespace voxlet
