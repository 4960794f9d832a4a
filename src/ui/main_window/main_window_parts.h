#pragma once
// The small drawn pieces the main window's cards are made of: a rounded
// panel with an optional shadow, a symbol, plain-text labels, pill and
// circle buttons, and a linear progress bar. Colours and fonts come from the
// theme tokens the caller passes. GUI thread only.

#include <QAbstractButton>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <memory>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "platform/async/executor.h"
#include "platform/desktop/pasteboard.h"
#include "ui/label_text.h"
#include "ui/theme.h"

namespace voxlet {

QFont fontOf(const FontToken& token, std::optional<QFont::Weight> weight = std::nullopt);

// A label that never interprets its text (user and model text stay plain).
QLabel* plainLabel(const std::string& text, const QFont& font, const QColor& color, QWidget* parent = nullptr);

// A rounded rectangle filled with `fill`, with an optional drop shadow drawn
// inside the widget's margins; its layout is a QVBoxLayout padded `padding`.
class Panel : public QWidget {
 public:
  Panel(QColor fill, double radius, double padding, const ShadowToken* shadow = nullptr, QWidget* parent = nullptr);
  QVBoxLayout* column() const { return column_; }
  void setFill(const QColor& fill);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QRectF shapeRect() const;

  QColor fill_;
  double radius_;
  std::optional<ShadowToken> shadow_;
  QVBoxLayout* column_;
};

class SymbolView final : public QWidget {
 public:
  SymbolView(std::string name, QColor color, double size, QWidget* parent = nullptr);
  void setSymbol(std::string name, QColor color);
  const std::string& symbol() const { return name_; }
  const QColor& color() const { return color_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::string name_;
  QColor color_;
  double size_;
};

// A labelled button: an optional symbol and a text on a rounded fill.
struct PillStyle {
  std::string symbol;
  double symbolSize = 0;
  QFont font;
  QColor foreground;
  QColor background;
  double padX = 16;
  double padY = 8;
  double radius = 12;
  double spacing = 4;
  const ShadowToken* shadow = nullptr;
};

class PillButton final : public QAbstractButton {
 public:
  PillButton(const std::string& text, PillStyle style, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  const PillStyle& style() const { return style_; }
  void restyle(const std::string& text, PillStyle style);
  // Lets a narrow window cut the text short ("…"); the whole text is then
  // its tooltip. Otherwise the pill never shrinks below its text.
  void setElidable();

 protected:
  void paintEvent(QPaintEvent*) override;
  void keyPressEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  double textRoom() const;  // the width the text may take at the current size
  void updateElidedTip();

  PillStyle style_;
  bool elidable_ = false;
};

// How long a Copy button says "Copied".
inline constexpr Duration kCopiedMarkDuration = std::chrono::milliseconds(1500);

// Makes `button` a Copy button: a click puts `text()` alone on the pasteboard
// and the button says "Copied" (to a screen reader too) for a moment on
// `main`'s clock, then reads as before. It keeps the width of the longer
// text, so the row does not shift. `pasteboard` and `main` outlive it.
void copyOnClick(PillButton& button, Pasteboard& pasteboard, MainExecutor& main, std::function<std::string()> text);

// A header button: a symbol in a 32 × 32 disc, with an optional count badge.
class CircleButton final : public QAbstractButton {
 public:
  CircleButton(std::string symbol, QColor foreground, QColor background, const std::string& tooltip,
               QWidget* parent = nullptr);
  void setBadge(std::optional<size_t> count);
  std::optional<size_t> badge() const { return badge_; }
  const std::string& symbol() const { return symbol_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  std::string symbol_;
  QColor foreground_;
  QColor background_;
  std::optional<size_t> badge_;
};

// A track with a fill of `value` (0 to 1) of its width.
// A QProgressBar underneath so assistive technology reads it as one, with
// its value in percent; the drawing is our own.
class LinearBar final : public QProgressBar {
 public:
  LinearBar(QColor track, QColor fill, double height, double radius, QWidget* parent = nullptr);
  QSize sizeHint() const override { return QWidget::sizeHint(); }
  QSize minimumSizeHint() const override { return QWidget::minimumSizeHint(); }
  void setValue(double value);
  // Moves the fill to `value` over `ms` milliseconds, easing in and out.
  void animateTo(double value, int ms);
  double value() const { return value_; }
  void setFillColor(const QColor& fill);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor track_;
  QColor fill_;
  double radius_;
  double value_ = 0;
  std::unique_ptr<QVariantAnimation> animation_;
};

// A horizontal row with the given spacing, no margins.
QHBoxLayout* rowLayout(int spacing);

}  // namespace voxlet
