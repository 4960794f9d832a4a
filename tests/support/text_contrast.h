#pragma once
// Whether a window's words can be read: the visible labels, pill buttons and
// the placeholders of empty fields below a widget, and the highlighted option
// of each pop-up menu they own, whose text colour falls short of WCAG AA on
// what is drawn behind it (4.5:1; 3:1 for text of 24 px, or 18.66 px bold).
// The ground is measured rather than assumed: the colour most of the
// widget's own rectangle (or the option's) shows in a grab of the whole
// window (or of the open menu), so the cards' fills, the washes of badges,
// stylesheet backgrounds and the menu's highlight all count, and so does the
// title of a menu bar's open menu, drawn in the bar's highlight. The ink is
// the colour the widget paints its words in, as its style left its palette
// (a style sheet's `color` fades a placeholder to half its opacity). For
// widget tests.
// Header-only (the support library links no toolkit); GUI thread only.

#include <QAbstractButton>
#include <QCoreApplication>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <string>
#include <vector>

#include "ui/main_window/main_window_parts.h"
#include "ui/theme.h"

namespace voxlet::testing {

namespace text_contrast_detail {

// `widget`'s rectangle in its window, cut to what its ancestors show of it.
inline QRect shownRect(const QWidget* widget) {
  const QWidget* top = widget->window();
  QRect shown(widget->mapTo(top, QPoint(0, 0)), widget->size());
  for (const QWidget* p = widget->parentWidget(); p && p != top; p = p->parentWidget())
    shown &= QRect(p->mapTo(top, QPoint(0, 0)), p->size());
  return shown & top->rect();
}

inline QColor commonestColour(const QImage& image, const QRect& area) {
  const double scale = image.devicePixelRatio();
  const QRect pixels = QRect(QPoint(qRound(area.left() * scale), qRound(area.top() * scale)),
                             QSize(qRound(area.width() * scale), qRound(area.height() * scale))) &
                       image.rect();
  QHash<QRgb, int> counts;
  for (int y = pixels.top(); y <= pixels.bottom(); ++y)
    for (int x = pixels.left(); x <= pixels.right(); ++x) ++counts[image.pixel(x, y)];
  QRgb best = 0;
  int most = -1;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it)
    if (it.value() > most) most = it.value(), best = it.key();
  return QColor::fromRgb(best);
}

inline bool isLargeText(const QWidget& widget) {
  const QFont& font = widget.font();
  const double px = font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF() * widget.logicalDpiY() / 72.0;
  return px >= 24 || (font.weight() >= QFont::Bold && px >= 18.66);
}

// The colour group a widget paints in now.
inline QPalette::ColorGroup groupOf(const QWidget& widget) {
  if (!widget.isEnabled()) return QPalette::Disabled;
  return widget.isActiveWindow() ? QPalette::Active : QPalette::Inactive;
}

// The placeholder an empty field shows, or nothing.
inline QString shownPlaceholder(QWidget* widget) {
  if (auto* line = qobject_cast<QLineEdit*>(widget)) return line->text().isEmpty() ? line->placeholderText() : QString();
  if (auto* plain = qobject_cast<QPlainTextEdit*>(widget))
    return plain->document()->isEmpty() ? plain->placeholderText() : QString();
  if (auto* rich = qobject_cast<QTextEdit*>(widget))
    return rich->document()->isEmpty() ? rich->placeholderText() : QString();
  return {};
}

inline std::string verdict(const QString& name, const QColor& ink, const QColor& ground, bool large, bool* fails) {
  const QColor seen = composited(ink, ground);
  const double need = large ? 3.0 : 4.5;
  const double ratio = contrastRatio(seen, ground);
  *fails = ratio < need;
  return name.toStdString() + ": " + seen.name().toStdString() + " on " + ground.name().toStdString() + " " +
         std::to_string(ratio).substr(0, 4) + " < " + std::to_string(need).substr(0, 3);
}

// The highlighted option of each pop-up menu owned by a shown widget below
// `root`: each menu is opened with its first option highlighted, grabbed and
// closed again.
inline void faintMenuHighlights(QWidget* root, std::vector<std::string>& faint) {
  for (QMenu* menu : root->findChildren<QMenu*>()) {
    QWidget* owner = menu->parentWidget();
    if (!owner || (owner != root && !owner->isVisibleTo(root))) continue;
    QAction* first = nullptr;
    for (QAction* action : menu->actions())
      if (action->isVisible() && action->isEnabled() && !action->isSeparator()) {
        first = action;
        break;
      }
    if (!first) continue;
    menu->popup(owner->mapToGlobal(QPoint(0, owner->height())));
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    menu->setActiveAction(first);
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    const QImage shot = menu->grab().toImage();
    const QColor ground = commonestColour(shot, menu->actionGeometry(first).adjusted(1, 1, -1, -1));
    const QColor ink = menu->palette().color(groupOf(*menu), QPalette::HighlightedText);
    menu->hide();
    bool fails = false;
    const std::string said = verdict("menu option \"" + first->text() + "\"", ink, ground, isLargeText(*menu), &fails);
    if (fails) faint.push_back(said);
  }
}

// The title of each menu of a shown menu bar below `root` while that menu is
// open: the bar draws it in its highlight.
inline void faintOpenMenuBarTitles(QWidget* root, std::vector<std::string>& faint) {
  for (QMenuBar* bar : root->findChildren<QMenuBar*>()) {
    if (!bar->isVisibleTo(root)) continue;
    for (QAction* action : bar->actions()) {
      if (!action->isVisible() || !action->isEnabled() || !action->menu()) continue;
      bar->setActiveAction(action);
      for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
      const bool open = action->menu()->isVisible();
      const QImage shot = bar->grab().toImage();
      const QColor ground = commonestColour(shot, bar->actionGeometry(action).adjusted(1, 1, -1, -1));
      const QColor ink = bar->palette().color(groupOf(*bar), QPalette::HighlightedText);
      action->menu()->hide();
      for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
      bool fails = !open;
      const std::string said = open ? verdict("open menu bar title \"" + action->text() + "\"", ink, ground,
                                              isLargeText(*bar), &fails)
                                    : "menu bar title \"" + action->text().toStdString() + "\" did not open";
      if (fails) faint.push_back(said);
    }
  }
}

}  // namespace text_contrast_detail

// "name: #ink on #ground 2.1 < 4.5" for each text below `root` that does
// not read. Texts scrolled out of sight are not seen; menus are seen
// wherever their owner is shown.
inline std::vector<std::string> faintTexts(QWidget* root) {
  using namespace text_contrast_detail;
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  // The whole window: a widget's own grab lacks what its parents paint behind it.
  const QImage shot = root->window()->grab().toImage();
  std::vector<std::string> faint;
  for (QWidget* widget : root->findChildren<QWidget*>()) {
    if (!widget->isVisibleTo(root)) continue;
    QColor ink;
    QString text;
    if (auto* label = qobject_cast<QLabel*>(widget)) {
      text = label->text();
      ink = label->palette().color(label->isEnabled() ? QPalette::Active : QPalette::Disabled,
                                   label->foregroundRole());
    } else if (auto* pill = dynamic_cast<PillButton*>(widget)) {
      text = pill->text();
      ink = pill->style().foreground;
    } else if (const QString placeholder = shownPlaceholder(widget); !placeholder.isEmpty()) {
      text = placeholder;
      ink = widget->palette().color(groupOf(*widget), QPalette::PlaceholderText);
    } else {
      continue;
    }
    const QRect area = shownRect(widget);
    if (text.trimmed().isEmpty() || area.isEmpty()) continue;
    const QColor ground = commonestColour(shot, area);
    const QString name = widget->objectName().isEmpty() ? text.left(40) : widget->objectName();
    bool fails = false;
    const std::string said = verdict(name, ink, ground, isLargeText(*widget), &fails);
    if (fails) faint.push_back(said);
  }
  faintMenuHighlights(root, faint);
  faintOpenMenuBarTitles(root, faint);
  return faint;
}

}  // namespace voxlet::testing
