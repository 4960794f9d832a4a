#include "ui/main_window/main_window_parts.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <cmath>
#include <memory>

#include "ui/components.h"
#include "ui/copy_text.h"
#include "ui/label_text.h"
#include "ui/main_window/main_window_symbols.h"

namespace voxlet {
namespace {

// Room kept around a shadowed shape for its blur and offset.
QMargins shadowMargins(const ShadowToken* shadow) {
  if (!shadow) return {};
  const int blur = static_cast<int>(std::ceil(shadow->radius / 2));
  return QMargins(blur, std::max(0, blur - static_cast<int>(shadow->y)), blur, blur + static_cast<int>(shadow->y));
}

}  // namespace

QFont fontOf(const FontToken& token, std::optional<QFont::Weight> weight) {
  QFont f = token.font();
  if (weight) f.setWeight(*weight);
  return f;
}

QLabel* plainLabel(const std::string& text, const QFont& font, const QColor& color, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(QString::fromStdString(text));
  label->setFont(font);
  setLabelColor(label, color);
  return label;
}

QHBoxLayout* rowLayout(int spacing) {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(spacing);
  return row;
}

// --- Panel ---------------------------------------------------------------------------

Panel::Panel(QColor fill, double radius, double padding, const ShadowToken* shadow, QWidget* parent)
    : QWidget(parent), fill_(fill), radius_(radius), column_(new QVBoxLayout(this)) {
  if (shadow) shadow_ = *shadow;
  const QMargins room = shadowMargins(shadow);
  const int pad = static_cast<int>(padding);
  column_->setContentsMargins(room.left() + pad, room.top() + pad, room.right() + pad, room.bottom() + pad);
  column_->setSpacing(0);
}

void Panel::setFill(const QColor& fill) {
  fill_ = fill;
  update();
}

QRectF Panel::shapeRect() const {
  const QMargins room = shadowMargins(shadow_ ? &*shadow_ : nullptr);
  return QRectF(rect()).adjusted(room.left(), room.top(), -room.right(), -room.bottom());
}

void Panel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPainterPath shape = roundedRect(shapeRect(), radius_);
  if (shadow_) paintShadow(painter, shape, shadow_->color, shadow_->radius, QPointF(shadow_->x, shadow_->y));
  painter.fillPath(shape, fill_);
}

// --- SymbolView ------------------------------------------------------------------------

SymbolView::SymbolView(std::string name, QColor color, double size, QWidget* parent)
    : QWidget(parent), name_(std::move(name)), color_(color), size_(size) {
  const int side = static_cast<int>(std::ceil(size));
  setFixedSize(side, side);
}

void SymbolView::setSymbol(std::string name, QColor color) {
  name_ = std::move(name);
  color_ = color;
  update();
}

void SymbolView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintWindowSymbol(painter, name_, QRectF(rect()), color_);
}

// --- PillButton -------------------------------------------------------------------------

PillButton::PillButton(const std::string& text, PillStyle style, QWidget* parent)
    : QAbstractButton(parent), style_(std::move(style)) {
  // Its font is the widget's own, so a change of the application's text size reaches it.
  setFont(style_.font);
  setText(QString::fromStdString(text));
  // Tab reaches it, a click does not take the focus from where the user types.
  setFocusPolicy(Qt::TabFocus);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void PillButton::keyPressEvent(QKeyEvent* event) {
  if (!pressOnReturn(*this, event)) QAbstractButton::keyPressEvent(event);
}

void PillButton::restyle(const std::string& text, PillStyle style) {
  style_ = std::move(style);
  setFont(style_.font);
  setText(QString::fromStdString(text));
  updateGeometry();
  update();
}

void PillButton::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange) {
    style_.font = font();
    updateGeometry();
    updateElidedTip();
  }
  QAbstractButton::changeEvent(event);
}

void PillButton::setElidable() {
  elidable_ = true;
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  updateGeometry();
  updateElidedTip();
}

QSize PillButton::minimumSizeHint() const {
  const QSize full = sizeHint();
  if (!elidable_) return full;
  const QFontMetricsF metrics(style_.font);
  const double cut = metrics.horizontalAdvance(text()) - metrics.horizontalAdvance(QStringLiteral("\u2026"));
  return QSize(full.width() - static_cast<int>(std::floor(std::max(0.0, cut))), full.height());
}

void PillButton::resizeEvent(QResizeEvent* event) {
  QAbstractButton::resizeEvent(event);
  updateElidedTip();
}

double PillButton::textRoom() const {
  const QMargins room = shadowMargins(style_.shadow);
  double width = rect().width() - room.left() - room.right() - 2 * style_.padX;
  if (!style_.symbol.empty()) width -= style_.symbolSize + style_.spacing;
  return width;
}

void PillButton::updateElidedTip() {
  if (!elidable_) return;
  const bool cut = QFontMetricsF(style_.font).horizontalAdvance(text()) > textRoom() + 0.5;
  setToolTip(cut ? text() : QString());
}

QSize PillButton::sizeHint() const {
  const QFontMetricsF metrics(style_.font);
  double width = metrics.horizontalAdvance(text());
  double height = metrics.height();
  if (!style_.symbol.empty()) {
    width += style_.symbolSize + style_.spacing;
    height = std::max(height, style_.symbolSize);
  }
  const QMargins room = shadowMargins(style_.shadow);
  return QSize(static_cast<int>(std::ceil(width + 2 * style_.padX)) + room.left() + room.right(),
               static_cast<int>(std::ceil(height + 2 * style_.padY)) + room.top() + room.bottom());
}

void PillButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QMargins room = shadowMargins(style_.shadow);
  const QRectF r = QRectF(rect()).adjusted(room.left(), room.top(), -room.right(), -room.bottom());
  const QPainterPath shape = roundedRect(r, style_.radius);
  if (style_.shadow)
    paintShadow(painter, shape, style_.shadow->color, style_.shadow->radius, QPointF(style_.shadow->x, style_.shadow->y));
  QColor bg = style_.background;
  if (isDown()) bg = bg.darker(110);
  painter.fillPath(shape, bg);
  paintFocusRing(painter, *this, roundedRect(r.adjusted(1, 1, -1, -1), style_.radius));
  const QFontMetricsF metrics(style_.font);
  QString shown = text();
  if (elidable_ && metrics.horizontalAdvance(shown) > textRoom() + 0.5)
    shown = elideAtWord(shown, style_.font, std::max(0.0, textRoom()));
  const double textWidth = metrics.horizontalAdvance(shown);
  const double contentWidth = textWidth + (style_.symbol.empty() ? 0 : style_.symbolSize + style_.spacing);
  double x = r.center().x() - contentWidth / 2;
  if (!style_.symbol.empty()) {
    paintWindowSymbol(painter, style_.symbol,
                      QRectF(x, r.center().y() - style_.symbolSize / 2, style_.symbolSize, style_.symbolSize),
                      style_.foreground);
    x += style_.symbolSize + style_.spacing;
  }
  painter.setFont(style_.font);
  painter.setPen(style_.foreground);
  painter.drawText(QRectF(x, r.top(), textWidth + 1, r.height()), Qt::AlignVCenter | Qt::AlignLeft, shown);
}

// --- CircleButton -----------------------------------------------------------------------

CircleButton::CircleButton(std::string symbol, QColor foreground, QColor background, const std::string& tooltip,
                           QWidget* parent)
    : QAbstractButton(parent), symbol_(std::move(symbol)), foreground_(foreground), background_(background) {
  setToolTip(QString::fromStdString(tooltip));
  // A symbol alone has no name a screen reader could read.
  setAccessibleName(QString::fromStdString(tooltip));
  setFocusPolicy(Qt::TabFocus);
  setCursor(Qt::PointingHandCursor);
  setFixedSize(sizeHint());
}

void CircleButton::keyPressEvent(QKeyEvent* event) {
  if (!pressOnReturn(*this, event)) QAbstractButton::keyPressEvent(event);
}

void CircleButton::setBadge(std::optional<size_t> count) {
  badge_ = count;
  update();
}

// The disc, its shadow below and the badge's corner above it.
QSize CircleButton::sizeHint() const { return QSize(32 + 12, 32 + 14); }

void CircleButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF disc(6, 6, 32, 32);
  QPainterPath circle;
  circle.addEllipse(disc);
  const ShadowToken& shadow = Theme::subtleShadow();
  paintShadow(painter, circle, shadow.color, shadow.radius, QPointF(shadow.x, shadow.y));
  painter.fillPath(circle, isDown() ? background_.darker(108) : background_);
  QPainterPath ring;
  ring.addEllipse(disc.adjusted(-2, -2, 2, 2));
  paintFocusRing(painter, *this, ring);
  paintWindowSymbol(painter, symbol_, QRectF(disc.center().x() - 7, disc.center().y() - 7, 14, 14), foreground_);
  if (badge_) {
    const QRectF badge(disc.right() - 7 + 4, disc.top() - 7 - 4 + 4, 14, 14);
    QPainterPath dot;
    dot.addEllipse(badge);
    painter.fillPath(dot, Theme::success());
    QFont f = font();
    f.setPixelSize(9);
    f.setBold(true);
    painter.setFont(f);
    painter.setPen(Theme::textOnAccent());
    painter.drawText(badge, Qt::AlignCenter, QString::number(static_cast<qulonglong>(*badge_)));
  }
}

// --- LinearBar --------------------------------------------------------------------------

LinearBar::LinearBar(QColor track, QColor fill, double height, double radius, QWidget* parent)
    : QProgressBar(parent), track_(track), fill_(fill), radius_(radius) {
  setRange(0, 100);
  setTextVisible(false);
  QProgressBar::setValue(0);
  setFixedHeight(static_cast<int>(height));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void LinearBar::setValue(double value) {
  value_ = std::isfinite(value) ? value : 0;
  QProgressBar::setValue(static_cast<int>(std::lround(std::clamp(value_, 0.0, 1.0) * 100)));
  update();
}

void LinearBar::animateTo(double value, int ms) {
  const double target = std::isfinite(value) ? value : 0;
  // What a screen reader reads is where the bar is going.
  QProgressBar::setValue(static_cast<int>(std::lround(std::clamp(target, 0.0, 1.0) * 100)));
  if (target == value_ && !(animation_ && animation_->state() == QAbstractAnimation::Running)) return;
  animation_ = std::make_unique<QVariantAnimation>();
  animation_->setStartValue(value_);
  animation_->setEndValue(target);
  animation_->setDuration(ms);
  animation_->setEasingCurve(QEasingCurve::InOutQuad);
  QObject::connect(animation_.get(), &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    value_ = v.toDouble();
    update();
  });
  animation_->start();
}

void LinearBar::setFillColor(const QColor& fill) {
  fill_ = fill;
  update();
}

void LinearBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF r(rect());
  painter.fillPath(roundedRect(r, radius_), track_);
  const double width = r.width() * std::clamp(value_, 0.0, 1.0);
  if (width > 0) painter.fillPath(roundedRect(QRectF(r.left(), r.top(), width, r.height()), radius_), fill_);
}

void copyOnClick(PillButton& button, Pasteboard& pasteboard, MainExecutor& main, std::function<std::string()> text) {
  const std::string label = button.text().toStdString();
  const QString name = button.accessibleName();
  button.restyle(kCopiedText, button.style());
  const int wide = button.sizeHint().width();
  button.restyle(label, button.style());
  button.setMinimumWidth(std::max(wide, button.sizeHint().width()));
  // One mark at a time: a second click starts the moment afresh.
  auto shown = std::make_shared<TimerHandle>();
  QObject::connect(&button, &QAbstractButton::clicked, &button,
                   [&button, &pasteboard, &main, text = std::move(text), label, name, shown] {
                     const std::string copied = text();
                     if (!hasTextToCopy(copied)) return;
                     // The sentence of a copy that did not take may widen the button for its moment.
                     const char* said = copyFeedbackText(copyText(pasteboard, copied));
                     button.restyle(said, button.style());
                     button.setAccessibleName(QString::fromUtf8(said));
                     shown->cancel();
                     *shown = main.postAfter(kCopiedMarkDuration, [guard = QPointer<PillButton>(&button), label, name] {
                       if (!guard) return;
                       guard->restyle(label, guard->style());
                       guard->setAccessibleName(name);
                     });
                   });
}

}  // namespace voxlet
