#include "ui/notice_label.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QLayout>
#include <cmath>

#include "ui/label_text.h"

namespace voxlet {

NoticeLabel::NoticeLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void NoticeLabel::setNotice(const QString& text) {
  if (text == whole_ && !text.isEmpty()) return;
  whole_ = text;
  setAccessibleName(whole_);
  setToolTip(QString());
  QLabel::setText(whole_);
  updateGeometry();
  // NOTE: the room the layout gives the new text is known only once it ran:
  // it runs now, so that what the label says is right at once.
  if (QLayout* top = window()->layout()) top->activate();
  // Never laid out (hidden so far): its first geometry fits it.
  if (testAttribute(Qt::WA_Resized)) fit();
}

int NoticeLabel::widthFor(const QString& text) const {
  const QMargins m = contentsMargins();
  return static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(text))) + m.left() + m.right() +
         2 * margin();
}

QSize NoticeLabel::sizeHint() const {
  const QSize one = QLabel::sizeHint();
  return QSize(widthFor(whole_), one.height());
}

QSize NoticeLabel::minimumSizeHint() const {
  // The first word with its mark: less would say nothing.
  const qsizetype space = whole_.indexOf(' ');
  const QString first = space < 0 ? whole_ : whole_.left(space) + QStringLiteral("\u2026");
  return QSize(std::min(widthFor(first), widthFor(whole_)), QLabel::minimumSizeHint().height());
}

void NoticeLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  fit();
}

void NoticeLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange) {
    updateGeometry();
    fit();
  }
}

void NoticeLabel::fit() {
  // NOTE: a half pixel short of the room, so that the rounded width a
  // painter gives the shown text never runs past the edge.
  const double room = std::max(0, contentsRect().width() - 2 * margin()) - 0.5;
  const QString shown = elideAtWord(whole_, font(), room);
  if (shown != text()) setText(shown);
  setToolTip(shown == whole_ ? QString() : whole_);
}

}  // namespace voxlet
