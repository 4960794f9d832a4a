#pragma once
// The bar under a list while the item deleted last can still come back: a
// line saying what went and an Undo button, also Ctrl+Z anywhere in the
// bar's window (a text field there included: while the bar shows, Ctrl+Z is
// the bar's, not the field's). Undo brings the item back; when the time is
// up, when another item is deleted, or when the owner says so, the deletion
// stands. One deletion is offered at a time.
//
// The owner decides what a deletion does to its data: `offer` takes what to
// run when it stands and what to run to bring it back. The bar runs neither
// on its own destruction (the owner may be half gone by then): an owner that
// holds a deletion back until it stands calls commit() in its destructor.
//
// GUI thread only. The main executor (whose clock times the offer) must
// outlive the bar.

#include <QString>
#include <functional>

#include "platform/async/executor.h"
#include "ui/sheets/sheet_chrome.h"

class QAbstractButton;
class QLabel;
class QPushButton;

namespace voxlet {

class UndoBar final : public FilledWidget {
 public:
  UndoBar(MainExecutor& main, Duration offered, QWidget* parent = nullptr);
  ~UndoBar() override;

  // Offers Undo for one deletion, saying `text`. A deletion still offered
  // stands first. `restore` is told whether the Undo button had the focus.
  void offer(const QString& text, std::function<void()> commit, std::function<void(bool undoHadFocus)> restore);
  // Brings the offered item back; nothing when none is offered.
  void undo();
  // The offered deletion stands now.
  void commit();
  // Forgets the offer without running either (the item went another way).
  void drop();
  bool isOffering() const { return static_cast<bool>(commit_); }

  QAbstractButton* undoButton() const;
  // Where the focus goes when the Undo button has it as the bar hides
  // without an undo; unset: the window's next control.
  std::function<void()> onFocusLeaves;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void close();

  MainExecutor& main_;
  Duration offered_;
  TimerHandle timer_;
  std::function<void()> commit_;
  std::function<void(bool)> restore_;
  QLabel* text_;
  QPushButton* undo_;
};

}  // namespace voxlet
