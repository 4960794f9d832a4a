#include "ui/sheets/chrome_extension_test_sheet.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "ui/components.h"
#include "ui/symbols.h"

namespace voxlet {
namespace {

struct PaneValues {
  const char* title;
  const char* symbol;
  const char* placeholder;
  const char* button;
  QColor buttonColor;
  const char* caption;
};

PaneValues valuesOf(ChromeExtensionTestModel::PaneKind kind) {
  if (kind == ChromeExtensionTestModel::PaneKind::search)
    return {"Google Search", "magnifyingglass", "Enter search query...", "Search", Theme::accent(), "Result:"};
  return {"ChatGPT", "bubble.left.and.bubble.right", "Ask ChatGPT a question...", "Ask", Theme::success(),
          "Response:"};
}

class Dot final : public QWidget {
 public:
  explicit Dot(QWidget* parent) : QWidget(parent) { setFixedSize(8, 8); }
  void setColor(const QColor& color) {
    color_ = color;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color_);
    p.drawEllipse(QRectF(0, 0, 8, 8));
  }

 private:
  QColor color_;
};

// A pane's button: its text, or a small spinner while the pane waits.
class PaneButton final : public QPushButton {
 public:
  PaneButton(QString text, QColor color, QWidget* parent)
      : QPushButton(parent), text_(std::move(text)), color_(color),
        spin_(360, 1000, [this](double) { update(); }) {
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    QFont f = Theme::captionFont().font();
    f.setWeight(QFont::Medium);
    setFont(f);
    const int textWidth = static_cast<int>(QFontMetricsF(f).horizontalAdvance(text_));
    setFixedSize(std::max(textWidth, 60) + 32, static_cast<int>(QFontMetricsF(f).height()) + 24);
  }
  void setState(bool busy, bool connected) {
    busy_ = busy;
    connected_ = connected;
    if (busy_) spin_.start();
    else if (spin_.isRunning()) spin_.stop();
    update();
  }
  bool isSpinning() const { return busy_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillPath(roundedRect(QRectF(rect()), 12), connected_ ? color_ : Theme::separator());
    if (busy_) {
      paintSpinningRing(p, QRectF(rect()).center(), 14, 2, Theme::textOnAccent(), spin_.value());
    } else {
      p.setFont(font());
      p.setPen(Theme::textOnAccent());
      p.drawText(rect(), Qt::AlignCenter, text_);
    }
  }

 private:
  QString text_;
  QColor color_;
  bool busy_ = false;
  bool connected_ = false;
  EndlessAnimation spin_;
};

}  // namespace

ChromeExtensionTestSheet::ChromeExtensionTestSheet(MainExecutor& main, BrowserExtensionRequests& server,
                                                   QWidget* parent)
    : QWidget(parent), model_(main, server) {
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, Theme::background());
  setPalette(palette);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* header = new FilledWidget(Theme::surface(), this);
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(24, 24, 24, 24);
  headerRow->addWidget(makeSheetTitle("Chrome Extension", header));
  headerRow->addStretch(1);
  auto* dot = new Dot(header);
  statusDot_ = dot;
  headerRow->addWidget(dot);
  headerRow->addSpacing(8);
  status_ = makeLabel("", Theme::captionFont().font(), Theme::textSecondary(), header);
  headerRow->addWidget(status_);
  headerRow->addSpacing(8);
  auto* close = new SymbolButton("xmark.circle.fill", 20, Theme::textTertiary(), header);
  headerRow->addWidget(close);
  column->addWidget(header);
  auto* divider = new FilledWidget(withOpacity(Theme::separator(), 0.4), this);
  divider->setFixedHeight(1);
  column->addWidget(divider);

  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new FilledWidget(Theme::background());
  auto* stack = new QVBoxLayout(content);
  stack->setContentsMargins(24, 24, 24, 24);
  stack->setSpacing(24);
  stack->addWidget(makePane(PaneKind::search, content));
  stack->addWidget(makePane(PaneKind::chat, content));
  banner_ = new FilledWidget(Theme::surface(), content, 16, FilledWidget::Shadow::none);
  auto* bannerColumn = new QVBoxLayout(banner_);
  bannerColumn->setContentsMargins(32, 32, 32, 32);
  bannerColumn->setSpacing(12);
  auto* puzzle = new SymbolButton("puzzlepiece.extension", 32, Theme::textTertiary(), banner_);
  puzzle->setEnabled(false);
  bannerColumn->addWidget(puzzle, 0, Qt::AlignHCenter);
  bannerColumn->addWidget(
      makeLabel("Chrome Extension Not Connected", Theme::bodyFont().font(), Theme::textSecondary(), banner_), 0,
      Qt::AlignHCenter);
  auto* explain = makeLabel("Install and connect the Voxlet Chrome extension to use Google Search and ChatGPT features.",
                            Theme::captionFont().font(), Theme::textTertiary(), banner_);
  explain->setWordWrap(true);
  explain->setAlignment(Qt::AlignHCenter);
  bannerColumn->addWidget(explain);
  stack->addWidget(banner_);
  stack->addStretch(1);
  scroll->setWidget(content);
  column->addWidget(scroll, 1);

  connect(close, &QPushButton::clicked, this, [this] {
    if (onClose) onClose();
  });
  changed_ = model_.changed.connect([this] { refresh(); });
  model_.installAnswerHandler();
  refresh();
}

ChromeExtensionTestSheet::~ChromeExtensionTestSheet() = default;

QWidget* ChromeExtensionTestSheet::makePane(PaneKind kind, QWidget* parent) {
  const PaneValues v = valuesOf(kind);
  PaneWidgets& w = widgets(kind);
  auto* pane = new FilledWidget(Theme::surface(), parent, 16);
  auto* column = new QVBoxLayout(pane);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(16);
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(6);
  auto* icon = new SymbolButton(v.symbol, 14, Theme::textPrimary(), pane);
  icon->setEnabled(false);
  titleRow->addWidget(icon);
  QFont titleFont = Theme::bodyFont().font();
  titleFont.setWeight(QFont::Medium);
  titleRow->addWidget(makeLabel(v.title, titleFont, Theme::textPrimary(), pane));
  titleRow->addStretch(1);
  column->addLayout(titleRow);

  auto* inputRow = new QHBoxLayout;
  inputRow->setSpacing(12);
  auto* field = new FilledWidget(Theme::surfaceSecondary(), pane, 12, FilledWidget::Shadow::none);
  auto* fieldLayout = new QHBoxLayout(field);
  fieldLayout->setContentsMargins(12, 12, 12, 12);
  w.input = new QLineEdit(field);
  w.input->setPlaceholderText(v.placeholder);
  w.input->setFrame(false);
  w.input->setStyleSheet("QLineEdit { background: transparent; }");
  fieldLayout->addWidget(w.input);
  inputRow->addWidget(field, 1);
  w.button = new PaneButton(v.button, v.buttonColor, pane);
  inputRow->addWidget(w.button);
  column->addLayout(inputRow);

  w.resultBlock = new QWidget(pane);
  auto* resultColumn = new QVBoxLayout(w.resultBlock);
  resultColumn->setContentsMargins(0, 0, 0, 0);
  resultColumn->setSpacing(8);
  w.caption = makeLabel(v.caption, Theme::captionFont().font(), Theme::textSecondary(), w.resultBlock);
  resultColumn->addWidget(w.caption);
  w.result = new QPlainTextEdit(w.resultBlock);
  w.result->setReadOnly(true);
  w.result->setFont(Theme::bodyFont().font());
  w.result->setMaximumHeight(150);
  w.result->setFrameShape(QFrame::NoFrame);
  w.result->setStyleSheet(QString("QPlainTextEdit { background: %1; color: %2; border-radius: 12px; padding: 8px; }")
                              .arg(Theme::surfaceSecondary().name(), Theme::textPrimary().name()));
  resultColumn->addWidget(w.result);
  column->addWidget(w.resultBlock);

  connect(w.input, &QLineEdit::textEdited, this,
          [this, kind](const QString& text) { model_.setInput(kind, text.toStdString()); });
  connect(w.button, &QPushButton::clicked, this, [this, kind] { model_.send(kind); });
  return pane;
}

void ChromeExtensionTestSheet::refresh() {
  const bool connected = model_.isConnected();
  static_cast<Dot*>(statusDot_)->setColor(connected ? Theme::success() : Theme::error());
  status_->setText(connected ? "Connected" : "Disconnected");
  banner_->setVisible(!connected);
  for (PaneKind kind : {PaneKind::search, PaneKind::chat}) {
    const auto& pane = model_.pane(kind);
    PaneWidgets& w = widgets(kind);
    if (w.input->text().toStdString() != pane.input) w.input->setText(QString::fromStdString(pane.input));
    w.button->setEnabled(model_.canSend(kind));
    static_cast<PaneButton*>(w.button)->setState(pane.busy, connected);
    w.resultBlock->setVisible(!pane.result.empty());
    if (w.result->toPlainText().toStdString() != pane.result) w.result->setPlainText(QString::fromStdString(pane.result));
  }
}

QString ChromeExtensionTestSheet::statusText() const { return status_->text(); }
bool ChromeExtensionTestSheet::isBannerShown() const { return !banner_->isHidden(); }
bool ChromeExtensionTestSheet::isButtonEnabled(PaneKind kind) const { return widgets(kind).button->isEnabled(); }
bool ChromeExtensionTestSheet::isSpinnerShown(PaneKind kind) const {
  return static_cast<const PaneButton*>(widgets(kind).button)->isSpinning();
}
bool ChromeExtensionTestSheet::isResultShown(PaneKind kind) const { return !widgets(kind).resultBlock->isHidden(); }
QString ChromeExtensionTestSheet::resultCaption(PaneKind kind) const { return widgets(kind).caption->text(); }
QString ChromeExtensionTestSheet::resultText(PaneKind kind) const { return widgets(kind).result->toPlainText(); }

void ChromeExtensionTestSheet::typeInput(PaneKind kind, const QString& text) {
  widgets(kind).input->setText(text);
  model_.setInput(kind, text.toStdString());
}

void ChromeExtensionTestSheet::pressButton(PaneKind kind) { widgets(kind).button->click(); }

ChromeExtensionTestSheet* showChromeExtensionTestSheet(QWidget* parent, MainExecutor& main,
                                                       BrowserExtensionRequests& server) {
  auto* sheet = new ChromeExtensionTestSheet(main, server);
  QDialog* window = showSheetWindow(parent, "Chrome Extension", QSize(500, 600), sheet);
  sheet->onClose = [window] { window->close(); };
  return sheet;
}

}  // namespace voxlet
