#include "ui/main_window/main_window_cards.h"

#include <QApplication>
#include <QPointer>
#include <QScrollArea>
#include <QTextBlock>

#include "app/transcriber_availability.h"
#include "models/model_layout.h"
#include "ui/settings/model_pipeline_view.h"
#include "ui/key_hints.h"

namespace voxlet {
namespace {

const FontToken kEditorFont{FontToken::Design::rounded, QFont::Normal, 15};

QLabel* small(const std::string& text, const QColor& color, std::optional<QFont::Weight> weight = std::nullopt) {
  return plainLabel(text, fontOf(Theme::smallFont(), weight), color);
}

QLabel* caption(const std::string& text, const QColor& color, std::optional<QFont::Weight> weight = std::nullopt) {
  return plainLabel(text, fontOf(Theme::captionFont(), weight), color);
}

QLabel* title(const std::string& text) { return plainLabel(text, fontOf(Theme::titleFont()), Theme::textPrimary()); }

// The small pill of a download's control.
PillStyle downloadPill(const QColor& text, const QColor& fill, std::optional<QFont::Weight> weight = std::nullopt) {
  return PillStyle{"", 0, fontOf(Theme::captionFont(), weight), text, fill, 12, 4, 12, 0, nullptr};
}

// A level display: a rounded band with the meter on it, inset 16 each side,
// on a card filled with `card`.
QWidget* levelDisplay(MainExecutor& main, bool recording, const QColor& card, WaveformView** meter) {
  const QColor& fill = recording ? Theme::recordingLight() : Theme::accentLight();
  auto* band = new Panel(fill, 16, 0);
  const int height = recording ? 100 : 80;
  const int meterHeight = recording ? 60 : 40;
  band->setFixedHeight(height);
  band->column()->setContentsMargins(16, (height - meterHeight) / 2, 16, (height - meterHeight) / 2);
  *meter = new WaveformView(main, 0, 30, recording ? Theme::recording() : Theme::accent(), recording);
  (*meter)->setFixedHeight(meterHeight);
  (*meter)->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // The inset keeps the meter off the band's rounded corners: under it lie
  // just the card's and the band's fills.
  (*meter)->setBackdrop({card, fill});
  band->column()->addWidget(*meter);
  return band;
}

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

// --- recording card ------------------------------------------------------------------------

RecordingCardView::RecordingCardView(Variant variant, MainWindowServices& services, QWidget* parent)
    : Panel(Theme::surface(), 24, 24, &Theme::cardShadow(), parent) {
  setObjectName(variant == Variant::idle ? "idleCard" : "recordingCard");
  column()->setSpacing(16);
  const bool recording = variant == Variant::recording;
  column()->addWidget(levelDisplay(services.main, recording, Theme::surface(), &waveform_));
  if (recording) {
    duration_ = plainLabel(mainview::formatDuration(services.app.recordingDuration().get()), fontOf(Theme::largeTitleFont()),
                           Theme::recording());
    duration_->setObjectName("duration");
    column()->addWidget(duration_, 0, Qt::AlignHCenter);
    column()->addWidget(caption("Recording...", Theme::textSecondary()), 0, Qt::AlignHCenter);
    waveform_->setLevel(services.app.peakLevel().get());
    subscriptions_ += services.app.recordingDuration().subscribe(
        [this](const double& seconds) { duration_->setText(QString::fromStdString(mainview::formatDuration(seconds))); });
    subscriptions_ += services.app.peakLevel().subscribe([this](const float& level) { waveform_->setLevel(level); });
  } else if (services.recordKeyDesktop.reach() == RecordKeyReach::everywhere) {
    const RecordKey key = services.recordKey ? services.recordKey->get() : RecordKey::rightSuper;
    auto* hint = caption(pressToRecordHint(key), Theme::textSecondary());
    hint->setObjectName("recordHint");
    column()->addWidget(hint, 0, Qt::AlignHCenter);
    if (services.recordKey) {
      subscriptions_ += services.recordKey->subscribe(
          [hint](const RecordKey& k) { hint->setText(QString::fromStdString(pressToRecordHint(k))); });
    }
  } else {
    addUnreadableKeyHint(services);
  }
}

// Where the compositor shows us no keys, "Press Right Super" would promise a
// key that does nothing: say so, and give the binding that makes one work.
void RecordingCardView::addUnreadableKeyHint(MainWindowServices& services) {
  const RecordKeyDesktop desktop = services.recordKeyDesktop;
  const RecordKey key = services.recordKey ? services.recordKey->get() : RecordKey::rightSuper;
  auto* hint = caption(unreadableKeyHint(key, desktop), Theme::textSecondary());
  hint->setObjectName("recordHint");
  hint->setWordWrap(true);
  hint->setAlignment(Qt::AlignHCenter);
  column()->addWidget(hint);

  auto* line = new Panel(Theme::surfaceSecondary(), 8, 0);
  line->setObjectName("toggleBindingLine");
  line->column()->setContentsMargins(12, 6, 6, 6);
  auto* row = rowLayout(8);
  auto* binding = caption(toggleBinding(key, desktop.sway), Theme::textPrimary(), QFont::Medium);
  binding->setObjectName("toggleBinding");
  binding->setTextInteractionFlags(Qt::TextSelectableByMouse);
  binding->setWordWrap(true);
  row->addWidget(binding, 1);
  auto* copy = new PillButton("Copy", downloadPill(Theme::textOnAccent(), Theme::accent(), QFont::Medium));
  copy->setObjectName("copyBinding");
  copy->setAccessibleName("Copy the binding");
  row->addWidget(copy, 0, Qt::AlignVCenter);
  line->column()->addLayout(row);
  column()->addWidget(line);

  auto* group = small(kInputGroupRoute, Theme::textTertiary());
  group->setObjectName("inputGroupRoute");
  group->setWordWrap(true);
  group->setAlignment(Qt::AlignHCenter);
  group->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column()->addWidget(group);

  Pasteboard* pasteboard = &services.pasteboard;
  connect(copy, &QAbstractButton::clicked, this, [pasteboard, binding] {
    pasteboard->clearContents();
    pasteboard->setString(binding->text().toStdString());
  });
  if (services.recordKey) {
    subscriptions_ += services.recordKey->subscribe([hint, binding, desktop](const RecordKey& k) {
      hint->setText(QString::fromStdString(unreadableKeyHint(k, desktop)));
      binding->setText(QString::fromStdString(toggleBinding(k, desktop.sway)));
    });
  }
}

ProcessingCardView::ProcessingCardView(RecordingState::Kind state, const Published<TranscriptionEngine>& engine,
                                       QWidget* parent)
    : Panel(Theme::surface(), 24, 32, &Theme::cardShadow(), parent) {
  setObjectName("processingCard");
  column()->setSpacing(16);
  const bool enhancing = state == RecordingState::Kind::enhancing;
  auto* loader = new TranscribingLoader(enhancing ? Theme::success() : Theme::accent());
  // The spinner at 1.5 times its size.
  auto* holder = new QWidget;
  holder->setFixedSize(30, 30);
  loader->setParent(holder);
  loader->setGeometry(0, 0, 30, 30);
  column()->addWidget(holder, 0, Qt::AlignHCenter);
  auto* heading = title(enhancing ? "Enhancing..." : "Transcribing...");
  heading->setObjectName("processingTitle");
  column()->addWidget(heading, 0, Qt::AlignHCenter);
  auto* line = caption(enhancing ? "Polishing text with AI" : transcribingCaption(engine.get()), Theme::textTertiary());
  line->setObjectName("processingCaption");
  column()->addWidget(line, 0, Qt::AlignHCenter);
  // The short path settles the road once the speech is cut: the line follows.
  if (!enhancing)
    subscriptions_ += engine.subscribe(
        [line](const TranscriptionEngine& e) { line->setText(QString::fromStdString(transcribingCaption(e))); });
}

PillButton* makeStartButton(QWidget* parent) {
  auto* button = new PillButton("Start Recording",
                                PillStyle{"mic.fill", 16, fontOf(Theme::bodyFont(), QFont::Medium),
                                          Theme::textOnAccent(), Theme::accent(), 32, 12, 16, 8, &Theme::subtleShadow()},
                                parent);
  button->setObjectName("startRecording");
  return button;
}

PillButton* makeStopButton(QWidget* parent) {
  auto* button = new PillButton("Stop Recording",
                                PillStyle{"stop.fill", 14, fontOf(Theme::bodyFont(), QFont::Medium), Qt::white,
                                          Theme::recording(), 32, 12, 16, 8, nullptr},
                                parent);
  button->setObjectName("stopRecording");
  return button;
}

QWidget* makeLoadingNote(QWidget* parent) {
  auto* note = new Panel(Theme::surface(), 16, 16, nullptr, parent);
  note->setObjectName("loadingNote");
  auto* row = rowLayout(12);
  row->addWidget(new TranscribingLoader(Theme::accent()));
  row->addWidget(caption("Loading model...", Theme::textSecondary()));
  note->column()->addLayout(row);
  note->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  return note;
}

// --- result view -----------------------------------------------------------------------------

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

  connect(copy, &QAbstractButton::clicked, this, [this] {
    services_.pasteboard.clearContents();
    services_.pasteboard.setString(doneText_);
  });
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
  auto* badgeText = small("Copied", Theme::success());
  badgeText->setObjectName("copiedBadgeText");
  badge->column()->addWidget(badgeText);
  badge->setObjectName("copiedBadge");
  header->addWidget(badge);
  card->column()->addLayout(header);
  // The badge says what became of the text, once that is known. (Shown or
  // hidden only once it has a parent: shown before, it would be a window.)
  if (const auto* delivered = services_.app.deliveryOutcome()) {
    auto show = [badge, badgeText](DeliveryOutcome outcome) {
      const std::string_view text = deliveryBadgeText(outcome);
      badgeText->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
      badge->setVisible(!text.empty());
    };
    show(delivered->get());
    subscriptions_ += delivered->subscribe(show);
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
    const char* name;
  };
  const Block blocks[] = {
      {"waveform", engine.c_str(), services_.app.transcriptionTime().get(), services_.app.originalTranscription().get(),
       Theme::accent(), "comparisonWhisper"},
      {"apple.logo", "Apple Speech", services_.app.appleSpeechTime().get(), services_.app.appleSpeechText().get(),
       Theme::warning(), "comparisonSystem"},
  };
  for (const auto& b : blocks) {
    auto* block = new QVBoxLayout;
    block->setSpacing(4);
    auto* header = rowLayout(4);
    header->addWidget(new SymbolView(b.symbol, b.color, 10));
    header->addWidget(small(b.label, b.color, QFont::Medium));
    header->addStretch();
    if (b.time > 0) {
      auto* time = small(secondsText2(b.time), b.color);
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
    auto* summary = small(secondsText1(time), Theme::accent());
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
    addColumn(engineLabel(services_.app.transcriptionEngine().get()).c_str(), secondsText2(time), Theme::accent(),
              "timingWhisper");
  const std::string context = services_.app.detectedContext().get();
  if (!context.empty()) {
    // One line: anything longer is cut with an ellipsis.
    const QFont f = fontOf(Theme::captionFont(), QFont::Medium);
    const QString elided = QFontMetrics(f).elidedText(QString::fromStdString(context), Qt::ElideRight, 300);
    addColumn("Context", elided.toStdString(), Theme::warning(), "timingContext");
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

// --- error view ------------------------------------------------------------------------------

ErrorView::ErrorView(const std::string& message, MainWindowServices& services, QWidget* systemAudio,
                     std::function<void()> openSettings, QWidget* parent)
    : QWidget(parent) {
  setObjectName("errorView");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  const bool noSpeech = isNoSpeechMessage(message);
  auto* card = new Panel(Theme::surface(), 24, 24, &Theme::cardShadow());
  card->setObjectName("errorCard");
  card->column()->setSpacing(12);
  card->column()->addWidget(new SymbolView(noSpeech ? "waveform.slash" : "exclamationmark.triangle.fill",
                                           noSpeech ? Theme::textTertiary() : Theme::error(), 40),
                            0, Qt::AlignHCenter);
  // Nothing could transcribe: not a fault to retry but a setup step.
  const bool notReady = isNothingToTranscribeMessage(message);
  auto* heading = title(noSpeech ? "No speech detected" : notReady ? "Not ready to record" : "Something went wrong");
  heading->setObjectName("errorTitle");
  card->column()->addWidget(heading, 0, Qt::AlignHCenter);
  auto* explanation =
      caption(noSpeech ? "No voice activity was detected during the recording" : message, Theme::textSecondary());
  explanation->setObjectName("errorMessage");
  explanation->setAlignment(Qt::AlignHCenter);
  explanation->setWordWrap(true);
  card->column()->addWidget(explanation);
  column->addWidget(card);
  if (systemAudio) column->addWidget(systemAudio);
  // Without a model the idle card offers the download; an API-only mode
  // needs the address, which Settings holds.
  const bool toSettings = message == kNoTranscriberApiOnly && openSettings;
  // It only closes the card (nothing is retried from here), and says so.
  auto* again = new PillButton(notReady ? (toSettings ? "Open Settings" : "Set Up") : "Dismiss",
                               PillStyle{"", 0, fontOf(Theme::bodyFont(), QFont::Medium), Theme::textOnAccent(),
                                         Theme::accent(), 32, 12, 16, 0, nullptr});
  again->setObjectName("tryAgainButton");
  column->addWidget(again, 0, Qt::AlignHCenter);
  connect(again, &QAbstractButton::clicked, this, [&services, toSettings, openSettings] {
    services.app.reset();
    if (toSettings) openSettings();
  });
}

// --- model download view ----------------------------------------------------------------------

bool hasChunkFiles(const std::filesystem::path& folder, WhisperModel model) {
  std::error_code ec;
  for (int i = 0; i < ModelDownloadService::numberOfChunks; ++i)
    if (std::filesystem::exists(model_layout::chunkFile(folder / std::string(rawValue(model)), i), ec)) return true;
  return false;
}

ModelDownloadView::ModelDownloadView(MainWindowServices& services, std::function<void()> openSettings,
                                     bool showParakeet, QWidget* parent)
    : Panel(Theme::surface(), 24, 16, &Theme::cardShadow(), parent), services_(services) {
  setObjectName("modelDownloadView");
  column()->setSpacing(8);
  auto* header = new QVBoxLayout;
  header->setSpacing(2);
  header->addWidget(title("Download Model"), 0, Qt::AlignHCenter);
  auto* why = caption(kDownloadCardCaption, Theme::textSecondary());
  why->setObjectName("downloadCaption");
  why->setAlignment(Qt::AlignHCenter);
  why->setWordWrap(true);
  header->addWidget(why);
  column()->addLayout(header);
  if (services_.parakeetPipeline && showParakeet) {
    auto* parakeet = new ModelPipelineView("Parakeet", *services_.parakeetPipeline);
    parakeet->setObjectName("parakeetPipeline");
    column()->addWidget(parakeet);
    if (services_.pauseParakeet || services_.cancelParakeet) {
      parakeetControls_ = new QWidget;
      parakeetControls_->setObjectName("parakeetControls");
      auto* controls = new QHBoxLayout(parakeetControls_);
      controls->setContentsMargins(0, 0, 0, 0);
      controls->setSpacing(8);
      controls->addStretch();
      if (services_.pauseParakeet) {
        auto* pause = new PillButton("Pause", downloadButtonStyle(DownloadRowDisplay::Button::pause));
        pause->setObjectName("parakeetPause");
        connect(pause, &QAbstractButton::clicked, this, [this] { services_.pauseParakeet(); });
        controls->addWidget(pause);
      }
      if (services_.cancelParakeet) {
        auto* cancel = new PillButton("Cancel", downloadPill(Theme::textSecondary(), Theme::surfaceSecondary()));
        cancel->setObjectName("parakeetCancel");
        connect(cancel, &QAbstractButton::clicked, this, [this] { services_.cancelParakeet(); });
        controls->addWidget(cancel);
      }
      controls->addStretch();
      column()->addWidget(parakeetControls_);
      // Only a download can be stopped; the conversion runs to its end.
      const auto shown = [this](const ModelPipelineProgress& now) {
        parakeetControls_->setVisible(now.stage == ModelPipelineStage::downloading);
      };
      subscriptions_ += services_.parakeetPipeline->subscribe(shown);
      shown(services_.parakeetPipeline->get());
    }
  }
  for (const auto& spec : downloadRows()) buildRow(spec);
  if (openSettings) {
    auto* cloud = new PillButton(kUseCloudText, PillStyle{"cloud", 12, fontOf(Theme::captionFont(), QFont::Medium),
                                                          Theme::accentText(), withOpacity(Theme::accent(), 0.12), 12, 6,
                                                          12, 6, nullptr});
    cloud->setObjectName("useCloudButton");
    // The card's one line that cannot wrap: a narrow tile cuts it short.
    cloud->setElidable();
    connect(cloud, &QAbstractButton::clicked, this, [openSettings] { openSettings(); });
    column()->addWidget(cloud, 0, Qt::AlignHCenter);
  }

  auto& d = services_.downloader;
  auto redraw = [this](const auto&) { render(); };
  subscriptions_ += d.isDownloading.subscribe([this](const bool& downloading) {
    if (downloading) {
      rate_.reset();
      sampleRate();
    }
    render();
  });
  subscriptions_ += d.currentModel.subscribe(redraw);
  subscriptions_ += d.progress.subscribe(redraw);
  subscriptions_ += d.error.subscribe(redraw);
  subscriptions_ += d.totalBytes.subscribe(redraw);
  subscriptions_ += d.downloadedBytes.subscribe([this](const int64_t&) {
    sampleRate();
    render();
  });
  render();
}

ModelDownloadView::~ModelDownloadView() = default;

void ModelDownloadView::buildRow(const DownloadRowSpec& spec) {
  auto row = std::make_unique<Row>();
  row->model = spec.model;
  row->title = spec.title;
  const std::string suffix = spec.title;
  auto* panel = new Panel(Theme::surfaceSecondary(), 16, 8);
  panel->column()->setContentsMargins(12, 8, 12, 8);
  panel->setObjectName(QString::fromStdString("downloadRow " + suffix));
  panel->column()->setSpacing(4);

  auto* top = rowLayout(8);
  auto* names = new QVBoxLayout;
  names->setSpacing(2);
  auto* titleRow = rowLayout(8);
  titleRow->addWidget(plainLabel(spec.title, fontOf(Theme::bodyFont(), QFont::Medium), Theme::textPrimary()));
  if (spec.recommended) {
    auto* badge = new Panel(withOpacity(Theme::success(), 0.15), 4, 0);
    badge->column()->setContentsMargins(6, 2, 6, 2);
    badge->column()->addWidget(small("Recommended", Theme::success()));
    titleRow->addWidget(badge);
  }
  titleRow->addStretch();
  names->addLayout(titleRow);
  auto* detail = rowLayout(8);
  detail->addWidget(small(spec.description, Theme::textTertiary()));
  detail->addWidget(small("\u2022", Theme::textTertiary()));
  row->sizeText = small(modelSizeText(spec.model, ModelDownloadService::expectedSizes()), Theme::textTertiary());
  row->sizeText->setObjectName("sizeText");
  detail->addWidget(row->sizeText);
  detail->addStretch();
  names->addLayout(detail);
  top->addLayout(names, 1);
  row->button = new PillButton("Download", PillStyle{});
  row->button->setObjectName("rowButton");
  top->addWidget(row->button);
  row->cancel = new PillButton("Cancel", downloadPill(Theme::textSecondary(), Theme::surface()));
  row->cancel->setObjectName("rowCancel");
  row->cancel->setAccessibleName(QString::fromStdString("Cancel download of " + spec.title));
  row->cancel->hide();
  connect(row->cancel, &QAbstractButton::clicked, this, [this, r = row.get()] {
    // The focus stays in the row rather than pass to whatever follows the card.
    if (r->cancel->hasFocus()) r->button->setFocus(Qt::OtherFocusReason);
    services_.downloader.discardDownload();
  });
  top->addWidget(row->cancel);
  panel->column()->addLayout(top);
  setButton(*row, DownloadRowDisplay::Button::download);

  row->progressBlock = new QWidget;
  row->progressBlock->setObjectName("progressBlock");
  auto* progress = new QVBoxLayout(row->progressBlock);
  progress->setContentsMargins(0, 0, 0, 0);
  progress->setSpacing(4);
  row->progressBar = new LinearBar(Theme::surface(), Theme::accent(), 6, 3);
  row->progressBar->setAccessibleName(QString::fromStdString(spec.title + " download progress"));
  progress->addWidget(row->progressBar);
  auto* figures = rowLayout(8);
  row->sizeString = small("", Theme::textTertiary());
  row->sizeString->setObjectName("sizeString");
  row->rate = small("", Theme::textTertiary());
  row->rate->setObjectName("rate");
  row->percent = small("", Theme::accent());
  row->percent->setObjectName("percent");
  figures->addWidget(row->sizeString);
  figures->addWidget(row->rate);
  figures->addStretch();
  figures->addWidget(row->percent);
  progress->addLayout(figures);
  panel->column()->addWidget(row->progressBlock);

  row->savedBlock = new QWidget;
  row->savedBlock->setObjectName("savedBlock");
  auto* saved = new QVBoxLayout(row->savedBlock);
  saved->setContentsMargins(0, 0, 0, 0);
  saved->setSpacing(4);
  row->savedBar = new LinearBar(Theme::surface(), Theme::warning(), 6, 3);
  row->savedBar->setAccessibleName(QString::fromStdString(spec.title + " downloaded so far"));
  saved->addWidget(row->savedBar);
  row->savedText = small("", Theme::warning());
  row->savedText->setObjectName("savedText");
  saved->addWidget(row->savedText, 0, Qt::AlignHCenter);
  panel->column()->addWidget(row->savedBlock);

  row->errorLine = small("", Theme::error());
  row->errorLine->setObjectName("errorLine");
  row->errorLine->setWordWrap(true);
  panel->column()->addWidget(row->errorLine);

  Row* r = row.get();
  connect(row->button, &QAbstractButton::clicked, this, [this, r] {
    if (r->shownButton == DownloadRowDisplay::Button::trying) return;
    if (r->shownButton == DownloadRowDisplay::Button::pause) {
      services_.downloader.cancelDownload();
      return;
    }
    r->pressedAt = services_.main.clock().monotonicNow();
    r->attemptAt = services_.main.clock().now();
    services_.main.postAfter(kTryingShownFor, [guard = QPointer<ModelDownloadView>(this)] {
      if (guard) guard->render();
    });
    services_.app.downloadModel(r->model);
    render();
  });
  column()->addWidget(panel);
  rows_.push_back(std::move(row));
}

PillStyle copyButtonStyle() {
  return PillStyle{"doc.on.doc", 12, fontOf(Theme::captionFont()), Theme::accentText(), Theme::accentLight(),
                   16, 8, 12, 4, nullptr};
}

PillStyle downloadButtonStyle(DownloadRowDisplay::Button button) {
  switch (button) {
    case DownloadRowDisplay::Button::pause:
      return downloadPill(Theme::warningText(), withOpacity(Theme::warning(), 0.15));
    case DownloadRowDisplay::Button::resume: return downloadPill(Qt::white, Theme::warning(), QFont::Medium);
    case DownloadRowDisplay::Button::trying:
      return downloadPill(Theme::textSecondary(), Theme::surface(), QFont::Medium);
    case DownloadRowDisplay::Button::download:
    case DownloadRowDisplay::Button::tryAgain: break;
  }
  return downloadPill(Theme::textOnAccent(), Theme::accent(), QFont::Medium);
}

void ModelDownloadView::setButton(Row& row, DownloadRowDisplay::Button button) {
  row.shownButton = button;
  std::string text;
  switch (button) {
    case DownloadRowDisplay::Button::pause: text = "Pause"; break;
    case DownloadRowDisplay::Button::resume: text = "Resume"; break;
    case DownloadRowDisplay::Button::trying: text = "Trying\u2026"; break;
    case DownloadRowDisplay::Button::download: text = "Download"; break;
    case DownloadRowDisplay::Button::tryAgain: text = "Try Again"; break;
  }
  row.button->restyle(text, downloadButtonStyle(button));
  // Every row has the same buttons: a screen reader hears which model each is for.
  row.button->setAccessibleName(QString::fromStdString(text + " " + row.title));
}

void ModelDownloadView::sampleRate() {
  if (services_.downloader.isDownloading.get())
    rate_.sample(services_.main.clock().monotonicNow(), services_.downloader.downloadedBytes.get());
}

void ModelDownloadView::render() {
  auto& d = services_.downloader;
  const SteadyTime now = services_.main.clock().monotonicNow();
  for (auto& row : rows_) {
    const bool chunks = hasChunkFiles(d.modelsDirectory(), row->model);
    auto saved = d.partialProgress(row->model);
    auto display = downloadRowDisplay(row->model, d.isDownloading.get(), d.currentModel.get(), chunks,
                                      saved ? std::optional<int>(saved->percent) : std::nullopt, d.error.get(),
                                      services_.app.setAsideModel() == row->model);
    // An attempt that failed at once shows as under way a moment longer; one
    // that succeeded shows so at once.
    if (display.error && !display.showsProgress && row->pressedAt && now - *row->pressedAt < kTryingShownFor) {
      display.button = DownloadRowDisplay::Button::trying;
      display.error.reset();
    } else if (display.error && row->attemptAt && display.error != std::string(kSetAsideModelText)) {
      display.error = attemptErrorText(*display.error, *row->attemptAt);
    }
    if (display.button != row->shownButton) setButton(*row, display.button);
    row->cancel->setVisible(display.button == DownloadRowDisplay::Button::pause);
    row->progressBlock->setVisible(display.showsProgress);
    if (display.showsProgress) {
      row->progressBar->setValue(d.progress.get());
      row->sizeString->setText(QString::fromStdString(d.sizeString()));
      row->percent->setText(QString::fromStdString(percentText(d.progress.get())));
      std::string rate;
      if (auto speed = rate_.bytesPerSecond()) {
        rate = "\u00b7 " + speedText(*speed);
        if (auto left = rate_.secondsLeft(d.downloadedBytes.get(), d.totalBytes.get()))
          rate += " \u00b7 " + timeLeftText(*left);
      }
      row->rate->setText(QString::fromStdString(rate));
    }
    row->savedBlock->setVisible(display.savedPercent.has_value());
    if (display.savedPercent) {
      row->savedBar->setValue(*display.savedPercent / 100.0);
      // A few megabytes of a large file are 0%: the bytes say that something was kept.
      row->savedText->setText(QString::fromStdString(ModelDownloadService::savedString(*saved)));
    }
    row->errorLine->setVisible(display.error.has_value());
    row->errorLine->setText(QString::fromStdString(display.error.value_or("")));
  }
}

// --- bootstrap progress view -------------------------------------------------------------------

BootstrapProgressView::BootstrapProgressView(MainWindowServices& services, QWidget* parent)
    : Panel(Theme::surface(), 24, 24, &Theme::cardShadow(), parent), services_(services) {
  setObjectName("bootstrapProgress");
  column()->setSpacing(16);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(12);
  auto* icon = new Panel(Theme::accentLight(), 30, 0);
  icon->setFixedSize(60, 60);
  symbol_ = new SymbolView("", Theme::accent(), 24);
  icon->column()->addWidget(symbol_, 0, Qt::AlignCenter);
  titles->addWidget(icon, 0, Qt::AlignHCenter);
  title_ = title("");
  title_->setObjectName("bootstrapTitle");
  // Wraps rather than widen the card past a small window with large text.
  title_->setAlignment(Qt::AlignHCenter);
  title_->setWordWrap(true);
  titles->addWidget(title_);
  subtitle_ = caption("", Theme::textSecondary());
  subtitle_->setObjectName("bootstrapSubtitle");
  subtitle_->setAlignment(Qt::AlignHCenter);
  subtitle_->setWordWrap(true);
  titles->addWidget(subtitle_);
  column()->addLayout(titles);

  auto* progress = new QVBoxLayout;
  progress->setSpacing(8);
  bar_ = new LinearBar(Theme::surfaceSecondary(), Theme::accent(), 8, 4);
  bar_->setAccessibleName("Download progress");
  progress->addWidget(bar_);
  auto* line = rowLayout(8);
  progressText_ = small("", Theme::textTertiary());
  progressText_->setObjectName("bootstrapProgressText");
  percent_ = small("", Theme::accent(), QFont::Medium);
  percent_->setObjectName("bootstrapPercent");
  line->addWidget(progressText_);
  line->addStretch();
  line->addWidget(percent_);
  progress->addLayout(line);
  column()->addLayout(progress);

  // The speech model comes through the model rows' downloader: paused, the
  // rows offer Resume; cancelled, what was saved is deleted.
  controls_ = new QWidget;
  controls_->setObjectName("bootstrapControls");
  auto* controls = new QHBoxLayout(controls_);
  controls->setContentsMargins(0, 0, 0, 0);
  controls->setSpacing(8);
  auto* pause = new PillButton("Pause", downloadButtonStyle(DownloadRowDisplay::Button::pause));
  pause->setObjectName("bootstrapPause");
  auto* cancel = new PillButton("Cancel", downloadPill(Theme::textSecondary(), Theme::surfaceSecondary()));
  cancel->setObjectName("bootstrapCancel");
  controls->addStretch();
  controls->addWidget(pause);
  controls->addWidget(cancel);
  controls->addStretch();
  column()->addWidget(controls_);
  connect(pause, &QAbstractButton::clicked, this, [this] { services_.downloader.cancelDownload(); });
  connect(cancel, &QAbstractButton::clicked, this, [this] { services_.downloader.discardDownload(); });

  auto* note = rowLayout(8);
  note->addStretch();
  note->addWidget(new SymbolView("info.circle", Theme::textTertiary(), 12));
  note_ = small("", Theme::textTertiary());
  note_->setObjectName("bootstrapNote");
  note->addWidget(note_);
  note->addStretch();
  column()->addLayout(note);

  auto redraw = [this](const auto&) { render(); };
  subscriptions_ += services_.bootstrap.state.subscribe(redraw);
  subscriptions_ += services_.bootstrap.downloadProgress.subscribe(redraw);
  subscriptions_ += services_.bootstrap.progressText.subscribe(redraw);
  subscriptions_ += services_.downloader.isDownloading.subscribe(redraw);
  render();
}

void BootstrapProgressView::render() {
  const auto texts = bootstrapTexts(services_.bootstrap.state.get().kind);
  symbol_->setSymbol(texts.symbol, Theme::accent());
  title_->setText(QString::fromStdString(texts.title));
  subtitle_->setText(QString::fromStdString(texts.subtitle));
  const double progress = services_.bootstrap.downloadProgress.get();
  bar_->animateTo(progress, 300);
  // The percentage once: a progress text that is only the same percentage is left out.
  const std::string& text = services_.bootstrap.progressText.get();
  progressText_->setText(QString::fromStdString(text == percentText(progress) ? std::string() : text));
  percent_->setText(QString::fromStdString(percentText(progress)));
  const bool controls = services_.bootstrap.state.get().kind == ModelBootstrapService::Kind::downloadingWhisper &&
                        services_.downloader.isDownloading.get();
  // Hiding the pressed Pause or Cancel would hand the focus on to the next
  // control in the window (the header): it waits on the window for the card
  // that follows, whose first control then takes it.
  if (!controls && controls_->isVisible()) {
    const QWidget* focus = QApplication::focusWidget();
    if (focus && controls_->isAncestorOf(focus)) window()->setFocus(Qt::OtherFocusReason);
  }
  controls_->setVisible(controls);
  note_->setText(QString::fromStdString(bootstrapNote(services_.app.cloudAvailable())));
}

// --- status area -------------------------------------------------------------------------------

StatusArea::StatusArea(MainWindowServices& services, QWidget* parent) : QWidget(parent), services_(services) {
  setObjectName("statusArea");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  strip_ = new Panel(withOpacity(Theme::accentLight(), 0.5), 0, 0);
  strip_->setObjectName("downloadStrip");
  strip_->column()->setContentsMargins(24, 8, 24, 8);
  strip_->column()->setSpacing(4);
  auto* line = rowLayout(8);
  stripSymbol_ = new SymbolView("waveform", Theme::accent(), 10);
  stripText_ = small("", Theme::textSecondary());
  stripText_->setObjectName("stripText");
  stripPercent_ = small("", Theme::accent(), QFont::Medium);
  stripPercent_->setObjectName("stripPercent");
  line->addWidget(stripSymbol_);
  line->addWidget(stripText_);
  line->addStretch();
  line->addWidget(stripPercent_);
  strip_->column()->addLayout(line);
  stripBar_ = new LinearBar(Theme::surfaceSecondary(), Theme::accent(), 4, 2);
  stripBar_->setAccessibleName("Model progress");
  strip_->column()->addWidget(stripBar_);
  stripProgress_ = small("", Theme::textTertiary());
  stripProgress_->setObjectName("stripProgress");
  strip_->column()->addWidget(stripProgress_);
  column->addWidget(strip_);

  auto* bar = new Panel(withOpacity(Theme::surface(), 0.8), 0, 0);
  bar->setObjectName("statusBar");
  bar->column()->setContentsMargins(24, 12, 24, 12);
  auto* row = rowLayout(4);
  dot_ = new Panel(Theme::success(), 3, 0);
  dot_->setFixedSize(6, 6);
  row->addWidget(dot_);
  shortcut_ = small("", Theme::textTertiary());
  shortcut_->setObjectName("shortcutText");
  row->addWidget(shortcut_);
  row->addStretch();
  badge_ = new Panel(Theme::surfaceSecondary(), 4, 0);
  badge_->setObjectName("modelBadge");
  badge_->column()->setContentsMargins(8, 2, 8, 2);
  auto* badgeRow = rowLayout(4);
  badgeSpinner_ = new TranscribingLoader(Theme::textTertiary());
  badgeSpinner_->setFixedSize(12, 12);
  badgeText_ = small("", Theme::textTertiary());
  badgeText_->setObjectName("modelBadgeText");
  badgeRow->addWidget(badgeSpinner_);
  badgeRow->addWidget(badgeText_);
  badge_->column()->addLayout(badgeRow);
  row->addWidget(badge_);
  bar->column()->addLayout(row);
  column->addWidget(bar);

  auto redraw = [this](const auto&) { render(); };
  subscriptions_ += services_.shortcutRegistered.subscribe(redraw);
  if (services_.recordKey) subscriptions_ += services_.recordKey->subscribe(redraw);
  subscriptions_ += services_.app.state().subscribe(redraw);
  subscriptions_ += services_.bootstrap.state.subscribe(redraw);
  subscriptions_ += services_.bootstrap.downloadProgress.subscribe(redraw);
  subscriptions_ += services_.bootstrap.progressText.subscribe(redraw);
  subscriptions_ += services_.app.isLoaded().subscribe(redraw);
  subscriptions_ += services_.app.isLoading().subscribe(redraw);
  subscriptions_ += services_.app.wasAutoUnloaded().subscribe(redraw);
  subscriptions_ += services_.app.currentModel().subscribe(redraw);
  render();
}

void StatusArea::render() {
  using K = ModelBootstrapService::Kind;
  const auto state = services_.bootstrap.state.get().kind;
  const bool downloading = isBootstrapDownloading(state);
  // The idle card shows the same download, with its controls.
  const bool cardShown = services_.app.state().get().is(RecordingState::Kind::idle);
  strip_->setVisible(downloading && !cardShown);
  if (downloading) {
    const bool whisper = state == K::downloadingWhisper;
    stripSymbol_->setSymbol(whisper ? "waveform" : "wand.and.stars", Theme::accent());
    stripText_->setText(whisper ? "Downloading speech model..." : "Downloading AI model...");
    const double progress = services_.bootstrap.downloadProgress.get();
    stripPercent_->setText(QString::fromStdString(percentText(progress)));
    stripBar_->animateTo(progress, 300);
    const std::string& text = services_.bootstrap.progressText.get();
    stripProgress_->setVisible(!text.empty() && text != percentText(progress));
    stripProgress_->setText(QString::fromStdString(text));
  }
  const bool registered = services_.shortcutRegistered.get();
  const RecordKeyReach reach = services_.recordKeyDesktop.reach();
  const RecordKey key = services_.recordKey ? services_.recordKey->get() : RecordKey::rightSuper;
  // A key that would start a recording nothing can transcribe is no news.
  // In API-only mode the local model takes no recording: only the cloud road counts, and no model is named.
  auto& app = services_.app;
  const bool local = !app.isApiOnly();
  const bool canRecord = local ? app.isLoaded().get() || app.isLoading().get() ||
                                     app.isModelDownloaded(app.currentModel().get()) || app.cloudAvailable()
                               : app.cloudAvailable();
  dot_->setVisible(canRecord);
  shortcut_->setVisible(canRecord);
  // Registered but blind to the keys is neither working nor broken: a warning.
  dot_->setFill(!registered                            ? Theme::error()
                : reach == RecordKeyReach::everywhere ? Theme::success()
                                                       : Theme::warning());
  shortcut_->setText(QString::fromStdString(shortcutStatusText(registered, key, reach)));
  const auto badge = modelBadge(local && app.isLoaded().get(), local && app.isLoading().get(),
                                local && app.wasAutoUnloaded().get(), app.currentModel().get(), downloading);
  badge_->setVisible(badge.kind != ModelBadge::Kind::none);
  const bool spinning = badge.kind == ModelBadge::Kind::loading || badge.kind == ModelBadge::Kind::downloading;
  badgeSpinner_->setVisible(spinning);
  badgeText_->setText(QString::fromStdString(badge.text));
}

}  // namespace voxlet
