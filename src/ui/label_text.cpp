#include "ui/label_text.h"

#include <QFontMetricsF>
#include <QPalette>
#include <QTextLayout>

namespace voxlet {

QString qs(const std::string& text) { return QString::fromStdString(text); }

void setLabelColor(QLabel* label, const QColor& color) {
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, color);
  p.setColor(QPalette::Text, color);
  p.setColor(QPalette::ButtonText, color);  // the role a label takes inside a button
  label->setPalette(p);
}

std::vector<QString> wrapLines(const QString& text, const QFont& font, double width, int maxLines) {
  std::vector<QString> lines;
  if (text.isEmpty()) return lines;
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  for (;;) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    if (maxLines > 0 && static_cast<int>(lines.size()) == maxLines - 1) {
      QString rest = text.mid(line.textStart());
      rest.replace('\n', ' ');
      lines.push_back(QFontMetricsF(font).elidedText(rest, Qt::ElideRight, width));
      break;
    }
    lines.push_back(text.mid(line.textStart(), line.textLength()).trimmed());
  }
  layout.endLayout();
  return lines;
}

}  // namespace voxlet
