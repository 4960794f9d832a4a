#pragma once
// Two small helpers every view uses: std::string to QString, and a label's
// text colour in every role a label can paint with.

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QString>
#include <string>
#include <vector>

namespace voxlet {

QString qs(const std::string& text);
void setLabelColor(QLabel* label, const QColor& color);
// Lines of `text` wrapped at `width`, at most `maxLines` (0: no limit); the
// last kept line ends in an ellipsis when text was cut.
std::vector<QString> wrapLines(const QString& text, const QFont& font, double width, int maxLines);

}  // namespace voxlet
