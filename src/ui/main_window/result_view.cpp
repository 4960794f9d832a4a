#include "ui/main_window/result_view.h"

#include <QPainter>
#include <QScrollArea>

#include "app/delivery_outcome.h"
#include "ui/copy_text.h"
#include "ui/main_window/card_pieces.h"
#include "ui/main_window/main_window_rules.h"

namespace voxlet {

using cards::small;
using cards::caption;

namespace {

const FontToken kEditorFont{FontToken::Design::rounded, QFont::Normal, 15};

// A scrolling box of `text` on `fill`, at most `maxHeight` tall.
QScrollArea* textBox(const std::string& text, const QColor& textColor, const QColor& fill, int maxHeight,
                     bool selectable, const char* name) {
  auto* inner = new Panel(fill, 12, 12);
  auto* label = caption(text, textColor);
  label->setObjectName(name);
  label->setWordWrap(true);
  if (selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  inner->column()->addWidget(label);
  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidget(inner);
  scroll->viewport()->setAutoFillBackground(false);
  inner->setAutoFillBackground(false);
  scroll->setMaximumHeight(maxHeight);
  scroll->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
  return scroll;
}

// A button whose face is its child widgets.
class RowButton final : public QAbstractButton {
 public:
  explicit RowButton(QWidget* parent = nullptr) : QAbstractButton(parent) {
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
  }
  QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    paintFocusRing(painter, *this, roundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6));
  }
  void keyPressEvent(QKeyEvent* event) override {
    if (!pressOnReturn(*this, event)) QAbstractButton::keyPressEvent(event);
  }
};

}  // namespace

ResultView::ResultView(std::string doneText, MainWindowServices& services, bool& showDebugInfo, QWidget* systemAudio,
                       QWidget* parent)
    : QWidget(parent), doneText_(std::move(doneText)), services_(services), showDebugInfo_(showDebugInfo) {
  setObjectName("resultView");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  column->addWidget(makeResultCard());
  if (!services_.app.appleSpeechText().get().empty()) column->addWidget(makeComparison());

  auto* actions = rowLayout(12);
  auto* copy = new PillButton("Copy", copyButtonStyle());
  copy->setObjectName("copyButton");
  auto* again = new PillButton("New Recording",
                               PillStyle{"mic.fill", 12, fontOf(Theme::captionFont(), QFont::Medium),
                                         Theme::textOnAccent(), Theme::accent(), 16, 8, 12, 4, nullptr});
  again->setObjectName("newRecordingButton");
  actions->addStretch();
  actions->addWidget(copy);
  actions->addWidget(again);
  actions->addStretch();
  column->addLayout(actions);
  if (systemAudio) column->addWidget(systemAudio);
  column->addWidget(makeProcessingDetails());

  // Says whether the text went on the clipboard; a result without text offers no Copy.
  copyOnClick(*copy, services_.pasteboard, services_.main, [this] { return doneText_; });
  if (!hasTextToCopy(doneText_)) copy->hide();
  // The button says it records: it leaves the result and starts at once.
  connect(again, &QAbstractButton::clicked, this, [this] {
    services_.app.reset();
    services_.app.startRecording();
  });
}

QWidget* ResultView::makeResultCard() {
  auto* card = new Panel(Theme::surface(), 24, 16, &Theme::cardShadow());
  card->setObjectName("resultCard");
  card->column()->setSpacing(12);
  auto* header = rowLayout(6);
  header->addWidget(new SymbolView("checkmark.circle.fill", Theme::success(), 14));
  header->addWidget(caption("Transcription complete", Theme::textSecondary()));
  header->addStretch();
  auto* badge = new Panel(withOpacity(Theme::success(), 0.15), 4, 0);
  badge->column()->setContentsMargins(8, 2, 8, 2);
  auto* badgeText = small("Copied", Theme::accentText());
  badgeText->setObjectName("copiedBadgeText");
  badge->column()->addWidget(badgeText);
  badge->setObjectName("copiedBadge");
  header->addWidget(badge);
  card->column()->addLayout(header);
  // The badge says what became of the text, once that is known. (Shown or
  // hidden only once it has a parent: shown before, it would be a window.)
  if (const auto* delivered = services_.app.deliveryOutcome()) {
    const auto* kept = services_.app.deliveryKeptInHistory();
    auto show = [badge, badgeText, delivered, kept] {
      const DeliveryOutcome outcome = delivered->get();
      const HistoryKept inHistory = kept ? kept->get() : HistoryKept::all;
      const std::string text = deliveryBadgeText(outcome, inHistory);
      badgeText->setText(QString::fromStdString(text));
      // The text is nowhere but in History, or History could not save it: a
      // warning, not a success, and a sentence that wraps where the window
      // is narrow.
      const bool warns = outcome == DeliveryOutcome::notOnClipboard || inHistory != HistoryKept::all;
      badge->setFill(withOpacity(warns ? Theme::warning() : Theme::success(), 0.15));
      badgeText->setWordWrap(warns);
      badge->setVisible(!text.empty());
    };
    show();
    subscriptions_ += delivered->subscribe([show](const DeliveryOutcome&) { show(); });
    if (kept) subscriptions_ += kept->subscribe([show](const HistoryKept&) { show(); });
  }

  editor_ = new QPlainTextEdit;
  editor_->setObjectName("resultEditor");
  editor_->setAccessibleName("Transcription");
  editor_->setFont(kEditorFont.font());
  editor_->setFrameShape(QFrame::NoFrame);
  editor_->setMinimumHeight(100);
  // Focus only by a click: the paste of a finished dictation must not land
  // in the window's own editor when the window is in front.
  editor_->setFocusPolicy(Qt::ClickFocus);
  editor_->setPlainText(QString::fromStdString(services_.app.transcribedText().get()));
  QPalette p = editor_->palette();
  p.setColor(QPalette::Base, Qt::transparent);
  p.setColor(QPalette::Text, Theme::textPrimary());
  editor_->setPalette(p);
  editor_->viewport()->setAutoFillBackground(false);
  editor_->document()->setDocumentMargin(12);
  card->column()->addWidget(new NeumorphicInset(16, editor_));

  connect(editor_, &QPlainTextEdit::textChanged, this, [this] {
    const std::string text = editor_->toPlainText().toStdString();
    if (text != services_.app.transcribedText().get()) services_.app.transcribedText() = text;
  });
  subscriptions_ += services_.app.transcribedText().subscribe([this](const std::string& text) {
    if (editor_->toPlainText().toStdString() != text) editor_->setPlainText(QString::fromStdString(text));
  });
  return card;
}

QWidget* ResultView::makeComparison() {
  auto* panel = new Panel(Theme::surface(), 24, 16, &Theme::cardShadow());
  panel->setObjectName("comparison");
  panel->column()->setSpacing(12);
  panel->column()->addWidget(caption("Transcription Comparison", Theme::textSecondary(), QFont::Medium));
  const std::string engine = engineLabel(services_.app.transcriptionEngine().get());
  struct Block {
    const char* symbol;
    const char* label;
    double time;
    std::string text;
    QColor color;
    QColor textColor;
    const char* name;
  };
  const Block blocks[] = {
      {"waveform", engine.c_str(), services_.app.transcriptionTime().get(), services_.app.originalTranscription().get(),
       Theme::accent(), Theme::accentText(), "comparisonWhisper"},
      {"apple.logo", "Apple Speech", services_.app.appleSpeechTime().get(), services_.app.appleSpeechText().get(),
       Theme::warning(), Theme::warningText(), "comparisonSystem"},
  };
  for (const auto& b : blocks) {
    auto* block = new QVBoxLayout;
    block->setSpacing(4);
    auto* header = rowLayout(4);
    header->addWidget(new SymbolView(b.symbol, b.color, 10));
    header->addWidget(small(b.label, b.textColor, QFont::Medium));
    header->addStretch();
    if (b.time > 0) {
      auto* time = small(secondsText2(b.time), b.textColor);
      time->setObjectName(std::string(b.name).append("Time").c_str());
      header->addWidget(time);
    }
    block->addLayout(header);
    block->addWidget(textBox(b.text, Theme::textPrimary(), withOpacity(b.color, 0.08), 120, true, b.name));
    panel->column()->addLayout(block);
  }
  return panel;
}

QWidget* ResultView::makeProcessingDetails() {
  auto* panel = new Panel(Theme::surface(), 16, 12, &Theme::subtleShadow());
  panel->setObjectName("processingDetails");
  panel->column()->setSpacing(12);
  auto* header = new RowButton;
  header->setObjectName("detailsHeader");
  header->setAccessibleName("Processing Details");
  auto* row = rowLayout(6);
  header->setLayout(row);
  chevron_ = new SymbolView(showDebugInfo_ ? "chevron.down" : "chevron.right", Theme::textTertiary(), 10);
  row->addWidget(chevron_);
  row->addWidget(small("Processing Details", Theme::textTertiary(), QFont::Medium));
  row->addStretch();
  const double time = services_.app.transcriptionTime().get();
  if (time > 0) {
    row->addWidget(new SymbolView("waveform", Theme::accent(), 10));
    auto* summary = small(secondsText1(time), Theme::accentText());
    summary->setObjectName("detailsSummary");
    row->addWidget(summary);
  }
  panel->column()->addWidget(header);

  details_ = new QWidget;
  details_->setObjectName("details");
  auto* details = new QVBoxLayout(details_);
  details->setContentsMargins(0, 0, 0, 0);
  details->setSpacing(12);
  auto* timing = new Panel(Theme::surfaceSecondary(), 12, 12);
  timing->setObjectName("timingRow");
  auto* columns = rowLayout(16);
  auto addColumn = [&](const char* captionText, const std::string& value, const QColor& color, const char* name) {
    auto* col = new QVBoxLayout;
    col->setSpacing(2);
    col->addWidget(small(captionText, Theme::textTertiary()));
    auto* v = caption(value, color, QFont::Medium);
    v->setObjectName(name);
    v->setMaximumWidth(320);
    col->addWidget(v);
    columns->addLayout(col);
  };
  if (time > 0)
    addColumn(engineLabel(services_.app.transcriptionEngine().get()).c_str(), secondsText2(time), Theme::accentText(),
              "timingWhisper");
  const std::string context = services_.app.detectedContext().get();
  if (!context.empty()) {
    // One line: anything longer is cut with an ellipsis.
    const QFont f = fontOf(Theme::captionFont(), QFont::Medium);
    const QString elided = QFontMetrics(f).elidedText(QString::fromStdString(context), Qt::ElideRight, 300);
    addColumn("Context", elided.toStdString(), Theme::warningText(), "timingContext");
  }
  columns->addStretch();
  timing->column()->addLayout(columns);
  details->addWidget(timing);
  const std::string original = services_.app.originalTranscription().get();
  if (!original.empty()) {
    auto* box = new QVBoxLayout;
    box->setSpacing(4);
    box->addWidget(small("Transcription (no LLM)", Theme::textTertiary(), QFont::Medium));
    box->addWidget(textBox(original, Theme::textSecondary(), Theme::surfaceSecondary(), 80, false, "detailsText"));
    details->addLayout(box);
  }
  panel->column()->addWidget(details_);
  renderDetails();
  connect(header, &QAbstractButton::clicked, this, [this] {
    showDebugInfo_ = !showDebugInfo_;
    renderDetails();
  });
  return panel;
}

void ResultView::renderDetails() {
  chevron_->setSymbol(showDebugInfo_ ? "chevron.down" : "chevron.right", Theme::textTertiary());
  details_->setVisible(showDebugInfo_);
}

PillStyle copyButtonStyle() {
  return PillStyle{"doc.on.doc", 12, fontOf(Theme::captionFont()), Theme::accentText(), Theme::accentLight(),
                   16, 8, 12, 4, nullptr};
}

}  // namespace voxlet
