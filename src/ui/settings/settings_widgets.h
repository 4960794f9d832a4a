#pragma once
// The building blocks of the settings pages: the titled section with its
// card, the toggle row, the row divider, the pop-up menu row, the switch, the
// symbol view, the coloured pill button and plain-text labels. Labels never
// interpret their text as markup: names and messages from stored data are
// shown exactly as they are.
//
// GUI thread only. A widget's subscriptions to published values are kept by
// the widget (keep()), so they end with it.

#include <QAbstractButton>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "core/app_settings.h"
#include "platform/async/executor.h"
#include "platform/observable.h"
#include "ui/label_text.h"
#include "ui/theme.h"

class QBoxLayout;
class QPainter;
class QHBoxLayout;
class QVBoxLayout;

namespace voxlet {

// Keeps `subscription` alive as long as `owner`.
void keep(QObject* owner, Subscription subscription);

// A value control (slider, spin box, combo box) inside a scrolling page takes
// the mouse wheel only once it has the keyboard focus; until then the wheel
// scrolls the page, so scrolling past the control never changes a setting.
void takeWheelOnlyWhenFocused(QWidget* control);


// A label in `font` and `color`, plain text.
QLabel* makeLabel(const std::string& text, const FontToken& font, const QColor& color, QWidget* parent = nullptr);
// `label`, wrapping its words (a narrow window or large text wraps a row's
// text rather than cutting it).
QLabel* wrapping(QLabel* label);

// A symbol drawn in a square of `size` points, centred in a column `width`
// wide (0: the size).
class SettingsSymbolView final : public QWidget {
 public:
  SettingsSymbolView(std::string name, double size, QColor color, double width = 0, QWidget* parent = nullptr);
  void setSymbol(std::string name, QColor color);
  const std::string& symbol() const { return name_; }
  const QColor& color() const { return color_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::string name_;
  double size_;
  QColor color_;
};

// The settings switch: a pill track in the accent colour when on.
class SwitchControl final : public QAbstractButton {
 public:
  explicit SwitchControl(QWidget* parent = nullptr, bool small = false);
  QSize sizeHint() const override;
  // Shows `on` without emitting toggled (model-to-view sync writes nothing).
  void show(bool on);

 protected:
  void paintEvent(QPaintEvent*) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  bool small_;
};

// A switch that shows a published Bool and assigns it when flipped.
SwitchControl* boundSwitch(Setting<bool>& setting, QWidget* parent, bool small = false);

// A rounded surface card with the subtle shadow; content laid out vertically
// with spacing 0 and padding 16.
class SettingsCard final : public QWidget {
 public:
  static constexpr double kRadius = 16;
  explicit SettingsCard(QWidget* parent = nullptr, double radius = kRadius, QColor fill = Theme::surface(),
                        bool shadow = true, int padding = 16);
  QVBoxLayout* content() const { return content_; }
  // The soft edge under a card of `radius` filling `r`.
  static void paintCardShadow(QPainter& painter, const QRectF& r, double radius);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  double radius_;
  QColor fill_;
  bool shadow_;
  QVBoxLayout* content_;
};

// What the settings window's first build and paint would otherwise make on
// the spot, made at idle: the fonts shaped on this thread, a card's shadow
// piece and the style's scroll bar, drawn once offscreen; one step per turn
// of `main` (each a few milliseconds at most), the first one now. GUI
// thread, best after warmFonts() has loaded the font database.
void warmSettingsPaint(MainExecutor& main);

// Title in upper case over a card; the card is returned through `card`.
QWidget* settingsSection(const std::string& title, const std::string& objectName, SettingsCard** card,
                         QWidget* parent = nullptr);

// The divider between rows: a line padded 44 on the leading edge, 8 above and below.
QWidget* rowDivider(QWidget* parent = nullptr, int inset = 44);

// A row of icon (28 wide), title over subtitle, and a trailing control.
struct RowParts {
  QWidget* row;
  QLabel* title;
  QLabel* subtitle;
  QHBoxLayout* layout;
};
RowParts settingsRow(const std::string& icon, const std::string& title, const std::string& subtitle,
                     QWidget* parent = nullptr, const QColor& iconColor = Theme::accent());
QWidget* settingsToggleRow(const std::string& icon, const std::string& title, const std::string& subtitle,
                           Setting<bool>& setting, QWidget* parent = nullptr);

// The borderless pop-up menu of the menu rows. Its label shows the current
// option (symbol, label, up-down chevron); items carry a checkmark on the
// current option.
class MenuPicker final : public QToolButton {
 public:
  struct Item {
    std::string label;
    std::string symbol;
  };
  MenuPicker(std::vector<Item> items, QWidget* parent = nullptr);
  void setCurrent(int index);
  int current() const { return current_; }
  std::function<void(int)> onChoose;
  QMenu* popup() const { return menu_; }
  QSize sizeHint() const override;
  // Whether the row may make it narrower than its label, which is then cut
  // short with an ellipsis (a long device name at a narrow window).
  void setElides(bool elides);
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  std::vector<Item> items_;
  int current_ = 0;
  bool elides_ = false;
  QMenu* menu_;
};

// A text (or symbol) button on a coloured rounded background.
class SettingsPillButton final : public QAbstractButton {
 public:
  SettingsPillButton(const std::string& text, const FontToken& font, QColor textColor, QColor fill, int padX, int padY,
             double radius, QWidget* parent = nullptr);
  void setFill(QColor fill);
  void setColors(QColor text, QColor fill);
  const QColor& fill() const { return fill_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  FontToken font_;
  QColor textColor_;
  QColor fill_;
  int padX_, padY_;
  double radius_;
};

// A flat button showing only a symbol.
class SettingsSymbolButton final : public QAbstractButton {
 public:
  // `name` is what assistive technology reads (the symbol alone says nothing).
  SettingsSymbolButton(std::string symbol, double size, QColor color, QWidget* parent = nullptr,
                       const std::string& name = {});
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  std::string symbol_;
  double size_;
  QColor color_;
};

// A spacer column 28 wide, so texts line up with the rows that have icons.
QWidget* placeholderColumn(QWidget* parent = nullptr);

// A small turning ring (indeterminate progress).
class SmallSpinner final : public QWidget {
 public:
  explicit SmallSpinner(double size, QWidget* parent = nullptr);
  ~SmallSpinner() override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  double size_;
  struct Animation;
  std::unique_ptr<Animation> animation_;
};

// A thin rounded bar: track in surfaceSecondary, fill in the accent colour.
// A QProgressBar underneath so assistive technology reads it as one, with
// its value in percent; the drawing is our own.
class ProgressBar final : public QProgressBar {
 public:
  ProgressBar(int height, QWidget* parent = nullptr);
  QSize sizeHint() const override { return QWidget::sizeHint(); }
  QSize minimumSizeHint() const override { return QWidget::minimumSizeHint(); }
  void setProgress(double fraction);
  double progress() const { return progress_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  double progress_ = 0;
};

void clearLayout(QBoxLayout* layout);

}  // namespace voxlet
