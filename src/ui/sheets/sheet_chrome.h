#pragma once
// The pieces the sheets share: the header title, the "Done" button in the
// accent capsule (the sheet's default button), plain text and symbol buttons,
// and the window a sheet lives in (a fixed-size dialog over its parent that
// deletes itself when closed). The buttons take Tab and draw the keyboard
// focus ring around their text or symbol. GUI thread only.

#include <QAbstractItemView>
#include <QColor>
#include <QDialog>
#include <QPersistentModelIndex>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <string>

#include "platform/async/clock.h"
#include "platform/desktop/pasteboard.h"
#include "ui/label_text.h"
#include "ui/theme.h"

namespace voxlet {

QLabel* makeSheetTitle(const QString& text, QWidget* parent);
QLabel* makeLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent);
QPushButton* makeDoneButton(QWidget* parent);
QPushButton* makeTextButton(const QString& text, const QFont& font, const QColor& color, QWidget* parent);

// A flat button drawing one symbol of `size` points in `color`. Only a named
// one is a control Tab reaches (an unnamed one is an icon).
class SymbolButton final : public QPushButton {
 public:
  SymbolButton(std::string symbol, double size, QColor color, QWidget* parent = nullptr, const QString& name = {});
  void setSymbol(std::string symbol, QColor color);

 protected:
  void paintEvent(QPaintEvent*) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  std::string symbol_;
  double size_;
  QColor color_;
};

// A caption for a sheet's header that tells how the last Copy went
// ("Copied", or that it could not copy) for `shownFor`, then hides.
class CopyNote final : public QLabel {
 public:
  CopyNote(Duration shownFor, QWidget* parent);
  void tell(PasteboardWrite write);
  // What it says while shown; empty while hidden.
  QString said() const { return isHidden() ? QString() : text(); }

 private:
  QTimer timer_;
};

// A widget that fills itself with one colour (a sheet's background).
class FilledWidget : public QWidget {
 public:
  enum class Shadow { none, subtle };
  // A rounded fill when `radius` is above 0, with the subtle shadow if asked.
  explicit FilledWidget(QColor color, QWidget* parent = nullptr, double radius = 0, Shadow shadow = Shadow::subtle);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor color_;
  double radius_;
  Shadow shadow_;
};

// Marks a list's current item only while the list has the keyboard focus:
// screen readers take the current item for the focused control, so an item
// left current after the focus moved on would still read as focused. The
// place is kept while the focus is away (in the list's own pop-up menu too)
// and comes back with it; a list entered afresh starts at its first item.
// A child of the list; set up once the list has its model.
class ListFocusPlace final : public QObject {
 public:
  explicit ListFocusPlace(QAbstractItemView& list);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QAbstractItemView& list_;
  QPersistentModelIndex kept_;
};

// A window-modal dialog over `parent`, deleted on close, of a fixed size or
// (growable) opening at that size, its smallest. A sheet opened while the
// keyboard drives the parent shows its focus ring at once.
enum class SheetSizing { fixed, growable };
QDialog* makeSheetWindow(QWidget* parent, const QString& title, QSize size, SheetSizing sizing = SheetSizing::fixed);
// Such a window holding `content` edge to edge, shown.
QDialog* showSheetWindow(QWidget* parent, const QString& title, QSize size, QWidget* content,
                         SheetSizing sizing = SheetSizing::fixed);


}  // namespace voxlet
