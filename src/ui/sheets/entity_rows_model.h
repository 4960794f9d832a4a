#pragma once
// The rows of the entity sheet's list: the store's records that the sheet's
// filter lets through, in the store's count order, held as pointers into the
// store. A change of the store moves or inserts only the rows it names, so a
// list of a hundred thousand entities costs a selection a pass over pointers,
// not a new list; indexes the view keeps (its current row) follow their
// records. A reset of the store or a new filter lays the rows out afresh.
//
// GUI thread only. The store must outlive the model.

#include <QAbstractListModel>
#include <optional>
#include <vector>

#include "core/entity_store.h"

namespace voxlet {

class EntityRowsModel final : public QAbstractListModel {
 public:
  explicit EntityRowsModel(const EntityStore& store) : store_(store) {}

  int rowCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
  }
  // What a screen reader calls a row: its name and type.
  QVariant data(const QModelIndex& index, int role) const override;

  const EntityRecord& at(int row) const { return *rows_[static_cast<size_t>(row)]; }
  const std::vector<const EntityRecord*>& rows() const { return rows_; }

  // Lays the rows out afresh for the type chosen (none: every visible type).
  void setFilter(std::optional<EntityType> selectedType);
  // Follows one change of the store, told after the store made it.
  void storeChanged(const EntityListChange& change);

 private:
  std::vector<const EntityRecord*> listed() const;
  void moveRow(size_t from, size_t to);

  const EntityStore& store_;
  std::optional<EntityType> selectedType_;
  std::vector<const EntityRecord*> rows_;
};

}  // namespace voxlet
