#pragma once
// Two small helpers every view uses: std::string to QString, and a label's
// text colour in every role a label can paint with.

#include <QColor>
#include <QLabel>
#include <QString>
#include <string>

namespace voxlet {

QString qs(const std::string& text);
void setLabelColor(QLabel* label, const QColor& color);

}  // namespace voxlet
