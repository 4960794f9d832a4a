#include "ui/sheets/sheet_chrome.h"

#include <QFocusEvent>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/components.h"
#include "ui/copy_text.h"
#include "ui/symbols.h"

namespace voxlet {

ListFocusPlace::ListFocusPlace(QAbstractItemView& list) : QObject(&list), list_(list) {
  list.installEventFilter(this);
  // A click makes an item current without giving the list the focus: the
  // place is kept, the mark goes (after the click, which needs its item).
  connect(list.selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& current) {
    if (!current.isValid() || list_.hasFocus()) return;
    kept_ = current;
    QTimer::singleShot(0, this, [this] {
      if (!list_.hasFocus() && list_.selectionModel()) list_.selectionModel()->clearCurrentIndex();
    });
  });
}

bool ListFocusPlace::eventFilter(QObject* watched, QEvent* event) {
  if (watched != &list_) return false;
  if (event->type() == QEvent::FocusIn) {
    QAbstractItemModel* model = list_.model();
    if (!list_.currentIndex().isValid() && model && model->rowCount() > 0)
      list_.setCurrentIndex(kept_.isValid() ? QModelIndex(kept_) : model->index(0, 0));
    kept_ = QPersistentModelIndex();
  } else if (event->type() == QEvent::FocusOut &&
             static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason && list_.selectionModel()) {
    if (list_.currentIndex().isValid()) kept_ = list_.currentIndex();
    list_.selectionModel()->clearCurrentIndex();
  }
  return false;
}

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

namespace {

// The ring needs room outside what it surrounds: it is drawn this far inside
// the button's edge, the text or fill sits further in.
constexpr int kRingRoom = 3;

// A push button drawn by its style sheet, with the focus ring over it.
class RingedButton final : public QPushButton {
 public:
  RingedButton(const QString& text, double radius, QWidget* parent) : QPushButton(text, parent), radius_(radius) {
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    QPushButton::paintEvent(event);
    QPainter p(this);
    paintFocusRing(p, *this, roundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), radius_));
  }
  void keyPressEvent(QKeyEvent* event) override {
    if (!pressOnReturn(*this, event)) QPushButton::keyPressEvent(event);
  }

 private:
  double radius_;
};

}  // namespace

QPushButton* makeTextButton(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
  auto* button = new RingedButton(text, 6, parent);
  button->setFont(font);
  button->setFlat(true);
  button->setStyleSheet(
      QString("QPushButton { border: none; outline: none; background: transparent; color: %1; padding: %2px %3px; }")
          .arg(color.name(QColor::HexArgb))
          .arg(kRingRoom)
          .arg(kRingRoom + 4));
  return button;
}

QPushButton* makeDoneButton(QWidget* parent) {
  QFont font = Theme::bodyFont().font();
  font.setWeight(QFont::Medium);
  auto* button = new RingedButton("Done", 12 + kRingRoom, parent);
  button->setFont(font);
  // The sheet's default: Return anywhere in the sheet presses it (Escape
  // closes the sheet as any dialog).
  button->setDefault(true);
  // The margin keeps the ring outside the accent fill, where it shows.
  button->setStyleSheet(QString("QPushButton { border: none; outline: none; border-radius: 12px; padding: 8px 16px; "
                                "margin: %3px; background: %1; color: %2; }")
                            .arg(Theme::accent().name(), Theme::textOnAccent().name())
                            .arg(kRingRoom));
  return button;
}

CopyNote::CopyNote(Duration shownFor, QWidget* parent) : QLabel(parent) {
  setFont(Theme::captionFont().font());
  setTextFormat(Qt::PlainText);
  hide();
  timer_.setSingleShot(true);
  timer_.setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(shownFor));
  connect(&timer_, &QTimer::timeout, this, &QWidget::hide);
}

void CopyNote::tell(PasteboardWrite write) {
  setText(QString::fromUtf8(copyFeedbackText(write)));
  setLabelColor(this, write == PasteboardWrite::took ? Theme::accentText() : Theme::errorText());
  show();
  timer_.start();
}

SymbolButton::SymbolButton(std::string symbol, double size, QColor color, QWidget* parent, const QString& name)
    : QPushButton(parent), symbol_(std::move(symbol)), size_(size), color_(color) {
  setFlat(true);
  setFocusPolicy(name.isEmpty() ? Qt::NoFocus : Qt::TabFocus);
  if (!name.isEmpty()) setAccessibleName(name);
  setCursor(Qt::PointingHandCursor);
  const int side = static_cast<int>(size_ + 6);
  setFixedSize(side, side);
}

void SymbolButton::keyPressEvent(QKeyEvent* event) {
  if (!pressOnReturn(*this, event)) QPushButton::keyPressEvent(event);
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
  paintFocusRing(p, *this, roundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4));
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

QDialog* makeSheetWindow(QWidget* parent, const QString& title, QSize size, SheetSizing sizing) {
  auto* dialog = new QDialog(parent);
  followFocusReasons();
  if (parent && parent->window()->testAttribute(Qt::WA_KeyboardFocusChange))
    dialog->setAttribute(Qt::WA_KeyboardFocusChange);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(title);
  if (sizing == SheetSizing::fixed) {
    dialog->setFixedSize(size);
  } else {
    dialog->setMinimumSize(size);
    dialog->resize(size);
  }
  dialog->setWindowModality(parent ? Qt::WindowModal : Qt::NonModal);
  QPalette palette = dialog->palette();
  palette.setColor(QPalette::Window, Theme::background());
  dialog->setPalette(palette);
  dialog->setAutoFillBackground(true);
  return dialog;
}

QDialog* showSheetWindow(QWidget* parent, const QString& title, QSize size, QWidget* content, SheetSizing sizing) {
  QDialog* window = makeSheetWindow(parent, title, size, sizing);
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(content);
  window->show();
  // Showing creates the native window afresh, unmarked: mark it again.
  if (parent && parent->window()->testAttribute(Qt::WA_KeyboardFocusChange))
    window->setAttribute(Qt::WA_KeyboardFocusChange);
  return window;
}

}  // namespace voxlet
