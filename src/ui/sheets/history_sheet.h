#pragma once
// The history sheet: every stored transcription as a card (text, relative
// time, words, duration, application and mode badges), a live
// case-insensitive search of the delivered text, a tap to expand a card (with
// the original text when it differs), Copy (which says so for a moment) and
// Delete in each card's context menu, and Clear All, which asks first.
// A deleted card leaves the list at once, and a bar offers Undo (also
// Ctrl+Z) for a few seconds; the record and its saved audio are deleted when
// that time is up, when another card is deleted, or when the sheet closes.
// The cards' relative times are redrawn as they age. A card whose transcription
// never finished (cancelled or failed) says so and, while its audio is kept,
// offers "Transcribe again"; a failure shows on the card. Everything comes
// from the history store and is redrawn whenever its records change.
//
// From the keyboard: Tab walks Clear All, Done, the search field and the
// list; Down in the search field enters the list, Up on its first card leaves
// it. In the list, Up and Down move between cards (the focused card has the
// ring), Space folds or unfolds it, Return presses its Transcribe again (or
// folds it when it offers none), Delete deletes it, Ctrl+C copies it and the
// Menu key (or Shift+F10) opens its menu.
//
// The list is a model/view list with lazily laid-out rows, so a history of
// 100,000 transcriptions opens and filters without holding up the GUI thread.
//
// GUI thread only. The store, the pasteboard and the main executor (whose
// clock times the undo and the relative times) must outlive the sheet.

#include <QAbstractListModel>
#include <QLineEdit>
#include <QListView>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "core/history_store.h"
#include "platform/async/executor.h"
#include "platform/desktop/pasteboard.h"
#include "ui/copy_text.h"
#include "ui/sheets/sheet_chrome.h"
#include "ui/sheets/undo_bar.h"

class QKeyEvent;
class QMenu;
class QTimer;

namespace voxlet {

class HistoryListModel final : public QAbstractListModel {
 public:
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  const TranscriptionRecordList& records() const { return records_; }
  const TranscriptionRecordPtr& recordAt(int row) const { return records_[static_cast<size_t>(row)]; }
  // Takes a new list: a list of the same records in the same order updates
  // the rows in place and returns the rows whose record changed; anything
  // else resets the model (and returns nothing).
  std::vector<int> setRecords(TranscriptionRecordList records);
  // A card's name for screen readers (set by the sheet, which knows the time and the failures shown).
  std::function<std::string(const TranscriptionRecord&)> accessibleName;

 private:
  TranscriptionRecordList records_;
};

class HistorySheet;

class HistoryRowDelegate final : public QStyledItemDelegate {
 public:
  explicit HistoryRowDelegate(HistorySheet& sheet);
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void sizeChanged(const QModelIndex& index) { emit sizeHintChanged(index); }
  void clearCache() { collapsedLines_.clear(); }
  // Forgets the measures of records no longer listed.
  void keepOnly(const TranscriptionRecordList& records);
  // Where the card of `record` drawn in `itemRect` has its Transcribe again
  // button; empty when it shows none.
  QRectF transcribeAgainButton(const QRect& itemRect, const TranscriptionRecord& record) const;
  // The pill that holds the button, or shows that it runs; empty when none.
  QRectF actionPill(const QRect& itemRect, const TranscriptionRecord& record) const;

 private:
  int textLines(const TranscriptionRecordPtr& record, double width) const;
  QRectF actionPill(const QRectF& content, const TranscriptionRecord& record) const;
  // The height of the card's Transcribe again line and its error, or 0.
  double actionHeight(const TranscriptionRecord& record, double width) const;
  HistorySheet& sheet_;
  // Keyed by the record itself, held: a record freed while its measure was
  // kept could hand its address to another record of another height.
  mutable std::unordered_map<TranscriptionRecordPtr, int> collapsedLines_;
  mutable int cachedWidth_ = -1;
};

class HistorySheet final : public QWidget {
 public:
  HistorySheet(HistoryStore& store, Pasteboard& pasteboard, MainExecutor& main, QWidget* parent = nullptr);
  ~HistorySheet() override;

  // What is shown now.
  enum class Area { empty, list, noResults };
  Area area() const;
  bool isClearAllShown() const;
  QString noResultsText() const;
  const TranscriptionRecordList& filteredRecords() const { return model_.records(); }
  bool isExpanded(const Uuid& id) const { return expanded_.count(id) > 0; }

  // The actions of the controls.
  void setSearchText(const QString& text);
  QString searchText() const { return search_->text(); }
  void toggleExpanded(int row);
  void copyRecord(int row);
  void deleteRecord(int row);
  void copyRecord(const Uuid& id);
  // Takes the card out of the list and offers Undo; the record is deleted
  // once the undo time is up (or sooner, see above).
  void deleteRecord(const Uuid& id);
  // Brings back the card deleted last, while its undo time runs.
  void undoDelete();
  bool isUndoShown() const;
  // Transcribes the record again from its kept audio (the card shows it under
  // way, then the new text or why it failed).
  void transcribeAgain(const Uuid& id);
  // What the card of a record shows of Transcribe again.
  bool offersTranscribeAgain(const TranscriptionRecord& record) const;
  // The failure a card shows: its last Transcribe again's, else why it failed.
  std::optional<std::string> failureShown(const TranscriptionRecord& record) const;
  bool isTranscribingAgain(const Uuid& id) const { return transcribingAgain_.count(id) > 0; }
  std::optional<std::string> transcribeAgainError(const Uuid& id) const;
  // Asks once whether to remove everything, then clears.
  void requestClearAll();
  void clearAll();
  // What the header says of the last Copy ("Copied" or that it could not
  // copy) while it says it; empty otherwise. A record without text is not copied.
  QString copyNote() const;
  bool isCopiedShown() const { return copyNote() == QLatin1String(kCopiedText); }

  // The folders of the saved recordings; none: no audio is deleted.
  std::vector<std::filesystem::path> audioFolders;
  // Runs a record's transcription again and calls back with how it ended
  // (on the GUI thread); unset: no card offers it.
  std::function<void(const Uuid& id, std::function<void(const Status&)> done)> runTranscribeAgain;
  // Asks whether to clear everything; unset: a modal question over the sheet.
  std::function<bool()> confirmClearAll;
  // The row's context menu: its actions act on the record shown in that row
  // when the menu opened, whatever the list shows by the time one is chosen.
  void fillContextMenu(QMenu& menu, int row);

  QListView* listView() const { return list_; }
  QAbstractButton* undoButton() const;
  const Clock& clock() const { return main_.clock(); }
  std::function<void()> onDone;

 private:
  friend HistorySheet* showHistorySheet(QWidget*, HistoryStore&, Pasteboard&, MainExecutor&);
  void refresh();
  void commitPendingDelete();
  // The offered deletion of `id` stands, or is undone.
  void finishDelete(const Uuid& id);
  void bringBack(const Uuid& id, bool undoHadFocus);
  void scheduleTimeRefresh();
  void showContextMenu(const QPoint& at);
  bool eventFilter(QObject* watched, QEvent* event) override;
  void rowChanged(const Uuid& id);
  bool listKeyPress(QKeyEvent* event);
  void focusAfterLastRow();
  void showContextMenu(int row, const QPoint& at);

  HistoryStore& store_;
  Pasteboard& pasteboard_;
  MainExecutor& main_;
  // The card deleted last, listed no more, while Undo can bring it back.
  std::optional<Uuid> pendingDelete_;
  TimerHandle timeRefresh_;
  HistoryListModel model_;
  HistoryRowDelegate delegate_;
  std::set<Uuid> expanded_;
  std::set<Uuid> transcribingAgain_;
  std::map<Uuid, std::string> transcribeAgainErrors_;
  // The unfinished records whose audio is still on disk, looked up once per
  // change of the list (the folders are read then, not at every paint).
  mutable std::optional<std::set<Uuid>> audioKept_;
  QPushButton* clearAll_;
  QPushButton* done_;
  CopyNote* copied_;
  QStackedWidget* body_;
  QLineEdit* search_;
  SymbolButton* clearSearch_;
  QStackedWidget* listOrNoResults_;
  QListView* list_;
  QLabel* noResults_;
  QLabel* emptyTitle_;
  QLabel* emptySubtitle_;
  // Over the list: why History is not being kept, while the store says so.
  QWidget* unavailableNotice_;
  QLabel* unavailableTitle_;
  QLabel* unavailableText_;
  UndoBar* undoBar_;
  Subscription subscription_;
  Subscription unavailableSubscription_;
};

// Opens the history sheet over `parent` (deleted when closed).
HistorySheet* showHistorySheet(QWidget* parent, HistoryStore& store, Pasteboard& pasteboard, MainExecutor& main);

}  // namespace voxlet
