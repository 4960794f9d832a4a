#pragma once
// Whether a window's words can be read: the visible labels and pill buttons
// below a widget whose text colour falls short of WCAG AA on what is drawn
// behind it (4.5:1; 3:1 for text of 24 px, or 18.66 px bold). The ground is
// measured rather than assumed: the colour most of the widget's own
// rectangle shows in a grab of the whole window, so the cards' fills, the
// washes of badges and stylesheet backgrounds all count. For widget tests.
// Header-only (the support library links no toolkit); GUI thread only.

#include <QAbstractButton>
#include <QCoreApplication>
#include <QHash>
#include <QImage>
#include <QLabel>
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

}  // namespace text_contrast_detail

// "name: #ink on #ground 2.1 < 4.5" for each text below `root` that does
// not read. Texts scrolled out of sight are not seen.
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
    } else {
      continue;
    }
    const QRect area = shownRect(widget);
    if (text.trimmed().isEmpty() || area.isEmpty()) continue;
    const QColor ground = commonestColour(shot, area);
    const QColor seen = composited(ink, ground);
    const double need = isLargeText(*widget) ? 3.0 : 4.5;
    const double ratio = contrastRatio(seen, ground);
    if (ratio >= need) continue;
    const QString name = widget->objectName().isEmpty() ? text.left(40) : widget->objectName();
    faint.push_back(name.toStdString() + ": " + seen.name().toStdString() + " on " + ground.name().toStdString() +
                    " " + std::to_string(ratio).substr(0, 4) + " < " + std::to_string(need).substr(0, 3));
  }
  return faint;
}

}  // namespace voxlet::testing
