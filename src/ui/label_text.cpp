#include "ui/label_text.h"

#include <QFontMetricsF>
#include <QPalette>
#include <QTextLayout>
#include <algorithm>

#include "ui/theme.h"

namespace voxlet {

QString qs(const std::string& text) { return QString::fromStdString(text); }

void setLabelColor(QLabel* label, const QColor& color) {
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, color);
  p.setColor(QPalette::Text, color);
  p.setColor(QPalette::ButtonText, color);  // the role a label takes inside a button
  label->setPalette(p);
}

void setFieldTextColors(QWidget* field) {
  QPalette p = field->palette();
  p.setColor(QPalette::Text, Theme::textPrimary());
  p.setColor(QPalette::PlaceholderText, Theme::textSecondary());
  field->setPalette(p);
}

void setMenuHighlightColors(QWidget* menu) {
  QPalette p = menu->palette();
  p.setColor(QPalette::Highlight, Theme::accentText());
  p.setColor(QPalette::HighlightedText, Theme::surface());
  menu->setPalette(p);
}

QString elideAtWord(const QString& text, const QFont& font, double width) {
  const QFontMetricsF metrics(font);
  if (metrics.horizontalAdvance(text) <= width) return text;
  const QString cut = metrics.elidedText(text, Qt::ElideRight, width);
  // What the toolkit kept, less its mark; the mark goes after the last whole word in it.
  qsizetype kept = std::max<qsizetype>(0, cut.size() - 1);
  if (kept < text.size() && !text[kept].isSpace())
    while (kept > 0 && !text[kept - 1].isSpace()) --kept;
  QString words = text.left(kept).trimmed();
  // The mark takes the place of a comma or colon the cut left at the end.
  while (!words.isEmpty() && (words.back() == ',' || words.back() == ';' || words.back() == ':')) words.chop(1);
  // One word wider than the line: nothing else can be done.
  if (words.isEmpty()) return cut;
  return words + QStringLiteral("\u2026");
}

namespace {

// NOTE: a text layout breaks a line only at a line separator: a line feed
// stays inside its line, and drawing that line then puts two lines of text
// in the height of one (cut at its top and bottom).
QString withLineSeparators(const QString& text) {
  QString out = text;
  out.replace(QStringLiteral("\r\n"), QString(QChar::LineSeparator));
  for (QChar& c : out)
    if (c == '\n' || c == '\r' || c == QChar::ParagraphSeparator) c = QChar::LineSeparator;
  return out;
}

}  // namespace

std::vector<QString> wrapLines(const QString& given, const QFont& font, double width, int maxLines) {
  std::vector<QString> lines;
  if (given.isEmpty()) return lines;
  const QString text = withLineSeparators(given);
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
      rest.replace(QChar::LineSeparator, ' ');
      lines.push_back(elideAtWord(rest, font, width));
      break;
    }
    lines.push_back(text.mid(line.textStart(), line.textLength()).trimmed());
  }
  layout.endLayout();
  // A break at the very end starts no line of text.
  while (lines.size() > 1 && lines.back().isEmpty()) lines.pop_back();
  return lines;
}

namespace {

int lineCount(const QString& text, const QFont& font, double width) {
  QTextLayout layout(withLineSeparators(text), font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  int lines = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    ++lines;
  }
  layout.endLayout();
  return lines;
}

}  // namespace

QString sentencesThatFit(const QString& text, const QFont& font, double width, int maxLines) {
  if (lineCount(text, font, width) <= maxLines) return text;
  QString fitting;
  qsizetype from = 0;
  while (from < text.size()) {
    // A sentence ends at a full stop, question or exclamation mark before a space.
    qsizetype end = -1;
    for (qsizetype i = from; i + 1 < text.size(); ++i)
      if ((text[i] == '.' || text[i] == '?' || text[i] == '!') && text[i + 1].isSpace()) {
        end = i + 1;
        break;
      }
    if (end < 0) break;
    const QString longer = text.left(end);
    if (lineCount(longer, font, width) > maxLines) break;
    fitting = longer;
    from = end + 1;
  }
  return fitting.isEmpty() ? text : fitting;
}

}  // namespace voxlet
