#include "ui/sheets/undo_bar.h"

#include <QApplication>
#include <QBoxLayout>
#include <QKeyEvent>
#include <QPointer>
#include <QShortcut>

namespace voxlet {

UndoBar::UndoBar(MainExecutor& main, Duration offered, QWidget* parent)
    : FilledWidget(Theme::surface(), parent, 12), main_(main), offered_(offered) {
  setObjectName("undoBar");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 8, 12, 8);
  const QFont caption = Theme::captionFont().font();
  text_ = makeLabel(QString(), caption, Theme::textSecondary(), this);
  row->addWidget(text_, 1);
  undo_ = makeTextButton("Undo", caption, Theme::accentText(), this);
  undo_->setObjectName("undoDelete");
  undo_->setAccessibleName("Undo delete");
  row->addWidget(undo_);
  connect(undo_, &QPushButton::clicked, this, [this] { undo(); });
  // A shortcut of a hidden widget is off: Ctrl+Z is the bar's only while it shows.
  auto* key = new QShortcut(QKeySequence::Undo, this);
  key->setContext(Qt::WindowShortcut);
  connect(key, &QShortcut::activated, this, [this] { undo(); });
  hide();
}

UndoBar::~UndoBar() { timer_.cancel(); }

QAbstractButton* UndoBar::undoButton() const { return undo_; }

void UndoBar::offer(const QString& text, std::function<void()> commit, std::function<void(bool)> restore) {
  this->commit();
  text_->setText(text);
  commit_ = std::move(commit);
  restore_ = std::move(restore);
  timer_ = main_.postAfter(offered_, [guard = QPointer<UndoBar>(this)] {
    if (guard) guard->commit();
  });
  show();
  // A text field takes Ctrl+Z for its own undo before any shortcut is asked.
  qApp->installEventFilter(this);
}

void UndoBar::undo() {
  if (!restore_) return;
  auto bringBack = std::move(restore_);
  const bool hadFocus = undo_->hasFocus();
  close();
  bringBack(hadFocus);
}

void UndoBar::commit() {
  if (!commit_) return;
  auto stands = std::move(commit_);
  if (undo_->hasFocus() && onFocusLeaves) onFocusLeaves();
  close();
  stands();
}

void UndoBar::drop() {
  if (!commit_) return;
  if (undo_->hasFocus() && onFocusLeaves) onFocusLeaves();
  close();
}

void UndoBar::close() {
  timer_.cancel();
  commit_ = nullptr;
  restore_ = nullptr;
  qApp->removeEventFilter(this);
  hide();
}

bool UndoBar::eventFilter(QObject* watched, QEvent* event) {
  // Left unclaimed, the key goes to the shortcut above.
  if (event->type() == QEvent::ShortcutOverride && isVisible() &&
      static_cast<QKeyEvent*>(event)->matches(QKeySequence::Undo))
    if (auto* widget = qobject_cast<QWidget*>(watched); widget && widget->window() == window()) return true;
  return FilledWidget::eventFilter(watched, event);
}

}  // namespace voxlet
