#pragma once
// The entity sheet: the named entities that the selection entity tracker
// kept in its store, filtered by type with a row of pills, each name copyable
// from its row's context menu, the whole store clearable; and, in its second
// mode, the tracker's activity log, copyable as text and clearable. It only
// reads the tracker and its store; a change of the store moves or adds just
// the rows and pill counts it touches, a change of the log redraws the log.
//
// From the keyboard: Tab walks the header's buttons, the extraction switch,
// each pill and the list; in the list Up and Down move between rows (the
// focused row has the ring), Ctrl+C copies its name and the Menu key (or
// Shift+F10) opens its menu.
//
// GUI thread only. The tracker (and its store) and the pasteboard must
// outlive the sheet.

#include <QAbstractButton>
#include <QAbstractListModel>
#include <QListView>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <functional>

#include "context/entity_activity.h"
#include "core/app_settings.h"
#include "core/entity_store.h"
#include "platform/desktop/pasteboard.h"
#include "ui/sheets/entity_rows_model.h"
#include "ui/sheets/entity_sheet_content.h"
#include "ui/sheets/sheet_chrome.h"

class QMenu;

namespace voxlet {

// What the sheet reads of the selection entity tracker.
class EntityTrackerModel {
 public:
  virtual ~EntityTrackerModel() = default;
  virtual EntityStore& store() = 0;
  // Newest first.
  virtual const Published<std::vector<EntityActivityEntry>>& activityLog() const = 0;
  // Returns at once; the log empties on the next turn of the main loop.
  virtual void clearActivityLog() = 0;
  // The entity extraction switch; absent: the sheet shows no switch.
  virtual Setting<bool>* extractionSwitch() { return nullptr; }
  // Where the entity model's bring-up stands; absent: the sheet says nothing
  // of it.
  virtual const Published<ModelBootstrapService::EntityModelState>* entityModel() { return nullptr; }
};

class FilterPill final : public QAbstractButton {
 public:
  FilterPill(EntityPill pill, QColor color, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  const EntityPill& pill() const { return pill_; }
  // New count or selection for the same type.
  void setPill(EntityPill pill);

 protected:
  void paintEvent(QPaintEvent*) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  EntityPill pill_;
  QColor color_;
};

template <typename T>
class ValueListModel final : public QAbstractListModel {
 public:
  int rowCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : static_cast<int>(values_.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (role != Qt::AccessibleTextRole || !name || !index.isValid() || index.row() >= rowCount()) return {};
    return name(at(index.row()));
  }
  // What a screen reader calls a row.
  std::function<QString(const T&)> name;
  const std::vector<T>& values() const { return values_; }
  const T& at(int row) const { return values_[static_cast<size_t>(row)]; }
  void setValues(std::vector<T> values) {
    beginResetModel();
    values_ = std::move(values);
    endResetModel();
  }

 private:
  std::vector<T> values_;
};

class EntityListSheet final : public QWidget {
 public:
  EntityListSheet(EntityTrackerModel& tracker, Pasteboard& pasteboard, const Clock& clock, QWidget* parent = nullptr);
  ~EntityListSheet() override;

  enum class Body { entities, empty, log, logEmpty };
  Body body() const;
  bool isClearShown() const;
  bool isLogActionsShown() const;
  std::optional<EntityType> selectedType() const { return selectedType_; }
  bool showLog() const { return showLog_; }
  std::vector<EntityPill> pills() const;
  const std::vector<const EntityRecord*>& rows() const { return entityModel_.rows(); }

  // The actions of the controls.
  void tapPill(std::optional<EntityType> type);
  void toggleMode();
  void clearEntities();
  void copyName(int row);
  void copyNameOfEntity(int64_t entityId);
  // The row's context menu, acting on the entity of that row when it opened.
  void fillContextMenu(QMenu& menu, int row);
  void copyLog();
  void clearLog();
  // What the header says of the last copy while it says it ("Copied", or
  // that it could not copy); empty otherwise.
  QString copyNote() const { return copyNote_->said(); }

  const Clock& clock() const { return clock_; }
  std::function<void()> onDone;

 private:
  void refresh();
  void refreshHeader();
  void refreshLog();
  void updatePills();
  void rebuildPills(const std::vector<EntityPill>& pills);
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showContextMenu(int row, const QPoint& at);

  EntityTrackerModel& tracker_;
  Pasteboard& pasteboard_;
  const Clock& clock_;
  std::optional<EntityType> selectedType_;
  bool showLog_ = false;
  EntityRowsModel entityModel_;
  ValueListModel<EntityActivityEntry> logModel_;
  std::unique_ptr<QStyledItemDelegate> entityDelegate_;
  std::unique_ptr<QStyledItemDelegate> logDelegate_;
  SymbolButton* modeButton_;
  QPushButton* clear_;
  QWidget* pillRow_;
  QWidget* beforePills_ = nullptr;  // the control Tab leaves for the first pill
  QStackedWidget* body_;
  QListView* entityList_ = nullptr;
  QListView* logList_;
  QWidget* logActions_;
  QLabel* emptyHint_;
  CopyNote* copyNote_;
  QStackedWidget* logBody_;
  SubscriptionBag subscriptions_;
};

// Opens the entity sheet over `parent` (deleted when closed).
EntityListSheet* showEntityListSheet(QWidget* parent, EntityTrackerModel& tracker, Pasteboard& pasteboard,
                                     const Clock& clock);

}  // namespace voxlet
