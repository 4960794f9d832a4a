#include "ui/label_text.h"

#include <QPalette>

namespace voxlet {

QString qs(const std::string& text) { return QString::fromStdString(text); }

void setLabelColor(QLabel* label, const QColor& color) {
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, color);
  p.setColor(QPalette::Text, color);
  p.setColor(QPalette::ButtonText, color);  // the role a label takes inside a button
  label->setPalette(p);
}

}  // namespace voxlet
