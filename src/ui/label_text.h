#pragma once
// Small helpers every view uses: std::string to QString, a label's text
// colour in every role a label can paint with, the colours of a field's text
// and of a menu's highlighted option.

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QString>
#include <string>
#include <vector>

namespace voxlet {

QString qs(const std::string& text);
void setLabelColor(QLabel* label, const QColor& color);
// A text field's typed text in the primary text colour and its placeholder in
// the secondary one, which reads on the theme's surfaces. Set in the palette:
// a style sheet's `color` would also paint the placeholder, at half its
// opacity, too faint to read.
void setFieldTextColors(QWidget* field);
// A pop-up menu's highlighted option (or a menu bar's open title) in the
// theme's dark accent with light words: the toolkit's own blue under white
// reads below WCAG AA.
void setMenuHighlightColors(QWidget* menu);
// `text` when it fits in one line at `width`; else its leading whole words
// that fit with an ellipsis after them (a word cut in two reads as another
// word), or, when the first word alone is too wide, that word cut short.
QString elideAtWord(const QString& text, const QFont& font, double width);
// Lines of `text` wrapped at `width`, a line break in it starting a new one,
// at most `maxLines` (0: no limit); the last kept line ends in an ellipsis
// after a whole word when text was cut.
std::vector<QString> wrapLines(const QString& text, const QFont& font, double width, int maxLines);
// `text` when it fits in `maxLines` lines at `width`; else its leading whole
// sentences that fit (a message cut mid-word reads as nonsense), or, when
// not even the first fits, the text itself, for wrapLines to cut.
QString sentencesThatFit(const QString& text, const QFont& font, double width, int maxLines);

}  // namespace voxlet
