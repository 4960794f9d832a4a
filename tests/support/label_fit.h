#pragma once
// Whether a window's words fit: the visible labels below a widget whose text
// does not fit the room the layout gave them (a one-line label cut at its
// edge, a wrapped one shorter than its text needs). For widget tests.
// Header-only (the support library links no toolkit); GUI thread only.

#include <QLabel>
#include <QTextDocument>
#include <string>
#include <vector>

namespace voxlet::testing {

inline std::vector<std::string> cutLabels(const QWidget* root) {
  std::vector<std::string> cut;
  for (const QLabel* label : root->findChildren<QLabel*>()) {
    if (!label->isVisibleTo(root) || label->text().isEmpty() || label->textFormat() == Qt::RichText) continue;
    const QRect room = label->contentsRect();
    const QFontMetrics metrics(label->font());
    const QString text = label->text();
    bool fits = true;
    if (label->wordWrap()) {
      fits = label->heightForWidth(label->width()) <= label->height() + 1;
    } else {
      for (const QString& line : text.split('\n'))
        fits = fits && metrics.horizontalAdvance(line) <= room.width() + 1;
      fits = fits && metrics.height() * static_cast<int>(text.count('\n') + 1) <= room.height() + 1;
    }
    if (!fits) {
      const QString name = label->objectName().isEmpty() ? text.left(40) : label->objectName();
      cut.push_back(name.toStdString() + " (" + std::to_string(room.width()) + "x" + std::to_string(room.height()) +
                    ")");
    }
  }
  return cut;
}

}  // namespace voxlet::testing
