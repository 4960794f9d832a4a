#include "ui/sheet_chrome.h"

#include <QPainter>
#include <QVBoxLayout>

#include "ui/components.h"
#include "ui/symbols.h"

namespace voxlet {

QLabel* makeLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFont(font);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
  label->setTextFormat(Qt::PlainText);
  return label;
}

QLabel* makeSheetTitle(const QString& text, QWidget* parent) {
  return makeLabel(text, Theme::titleFont().font(), Theme::textPrimary(), parent);
}

QPushButton* makeTextButton(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setFont(font);
  button->setFlat(true);
  button->setFocusPolicy(Qt::NoFocus);
  button->setCursor(Qt::PointingHandCursor);
  button->setStyleSheet(QString("QPushButton { border: none; background: transparent; color: %1; padding: 0; }")
                            .arg(color.name(QColor::HexArgb)));
  return button;
}

QPushButton* makeDoneButton(QWidget* parent) {
  QFont font = Theme::bodyFont().font();
  font.setWeight(QFont::Medium);
  auto* button = new QPushButton("Done", parent);
  button->setFont(font);
  button->setFocusPolicy(Qt::NoFocus);
  // The sheet's default: Return anywhere in the sheet presses it (Escape
  // closes the sheet as any dialog).
  button->setDefault(true);
  button->setCursor(Qt::PointingHandCursor);
  button->setStyleSheet(QString("QPushButton { border: none; border-radius: 12px; padding: 8px 16px; "
                                "background: %1; color: %2; }")
                            .arg(Theme::accent().name(), Theme::textOnAccent().name()));
  return button;
}

SymbolButton::SymbolButton(std::string symbol, double size, QColor color, QWidget* parent)
    : QPushButton(parent), symbol_(std::move(symbol)), size_(size), color_(color) {
  setFlat(true);
  setFocusPolicy(Qt::NoFocus);
  setCursor(Qt::PointingHandCursor);
  const int side = static_cast<int>(size_ + 6);
  setFixedSize(side, side);
}

void SymbolButton::setSymbol(std::string symbol, QColor color) {
  symbol_ = std::move(symbol);
  color_ = color;
  update();
}

void SymbolButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRectF box(rect().center().x() - size_ / 2 + 0.5, rect().center().y() - size_ / 2 + 0.5, size_, size_);
  paintSymbol(p, symbol_, box, color_);
}

FilledWidget::FilledWidget(QColor color, QWidget* parent, double radius, Shadow shadow)
    : QWidget(parent), color_(color), radius_(radius), shadow_(shadow) {}

void FilledWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (radius_ <= 0) {
    p.fillRect(rect(), color_);
    return;
  }
  p.setRenderHint(QPainter::Antialiasing);
  const QPainterPath shape = roundedRect(QRectF(rect()).adjusted(1, 1, -1, -2), radius_);
  if (shadow_ == Shadow::subtle) {
    const ShadowToken& shadow = Theme::subtleShadow();
    paintShadow(p, shape, shadow.color, shadow.radius, {shadow.x, shadow.y});
  }
  p.fillPath(shape, color_);
}

QDialog* makeSheetWindow(QWidget* parent, const QString& title, QSize size) {
  auto* dialog = new QDialog(parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(title);
  dialog->setFixedSize(size);
  dialog->setWindowModality(parent ? Qt::WindowModal : Qt::NonModal);
  QPalette palette = dialog->palette();
  palette.setColor(QPalette::Window, Theme::background());
  dialog->setPalette(palette);
  dialog->setAutoFillBackground(true);
  return dialog;
}

QDialog* showSheetWindow(QWidget* parent, const QString& title, QSize size, QWidget* content) {
  QDialog* window = makeSheetWindow(parent, title, size);
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(content);
  window->show();
  return window;
}

}  // namespace voxlet
