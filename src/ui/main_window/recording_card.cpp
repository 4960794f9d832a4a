#include "ui/main_window/recording_card.h"

#include "app/record_key_reach.h"
#include "ui/key_hints.h"
#include "ui/main_window/card_pieces.h"
#include "ui/label_text.h"
#include "ui/main_window/main_window_rules.h"

namespace voxlet {

using cards::small;
using cards::caption;
using cards::title;
using cards::downloadPill;

namespace {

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

}  // namespace

RecordingCardView::RecordingCardView(Variant variant, MainWindowServices& services, QWidget* parent)
    : Panel(Theme::surface(), 24, 24, &Theme::cardShadow(), parent) {
  setObjectName(variant == Variant::recording ? "recordingCard" : "idleCard");
  column()->setSpacing(16);
  const bool recording = variant == Variant::recording;
  column()->addWidget(levelDisplay(services.main, recording, Theme::surface(), &waveform_));
  if (recording) {
    duration_ = plainLabel(mainview::formatDuration(services.app.recordingDuration().get()), fontOf(Theme::largeTitleFont()),
                           Theme::recordingText());
    duration_->setObjectName("duration");
    column()->addWidget(duration_, 0, Qt::AlignHCenter);
    auto* progress = caption("Recording...", Theme::textSecondary());
    progress->setObjectName("recordingCaption");
    progress->setWordWrap(true);
    progress->setAlignment(Qt::AlignHCenter);
    column()->addWidget(progress);
    waveform_->setLevel(services.app.peakLevel().get());
    const Published<bool>* waiting = services.app.microphoneWaiting();
    // NOTE: while the microphone is gone nothing is recorded: the time stands
    // still at the loss rather than run on as if all were well.
    auto showDuration = [this, waiting](double seconds) {
      if (waiting && waiting->get()) return;
      duration_->setText(QString::fromStdString(mainview::formatDuration(seconds)));
    };
    subscriptions_ += services.app.recordingDuration().subscribe([showDuration](const double& seconds) { showDuration(seconds); });
    if (waiting) {
      MainWindowState& app = services.app;
      auto showWaiting = [progress, showDuration, &app](const bool& gone) {
        progress->setText(QString::fromUtf8(gone ? kMicrophoneWaitingText : "Recording..."));
        setLabelColor(progress, gone ? Theme::warningText() : Theme::textSecondary());
        if (!gone) showDuration(app.recordingDuration().get());
      };
      if (waiting->get()) showWaiting(true);
      subscriptions_ += waiting->subscribe(showWaiting);
    }
    subscriptions_ += services.app.peakLevel().subscribe([this](const float& level) { waveform_->setLevel(level); });
  } else if (services.recordKeyDesktop.reach() == RecordKeyReach::everywhere) {
    // A key that would only be refused is not offered.
    if (variant == Variant::idleNotReady) return;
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

  copyOnClick(*copy, services.pasteboard, services.main, [binding] { return binding->text().toStdString(); });
  if (services.recordKey) {
    subscriptions_ += services.recordKey->subscribe([hint, binding, desktop](const RecordKey& k) {
      hint->setText(QString::fromStdString(unreadableKeyHint(k, desktop)));
      binding->setText(QString::fromStdString(toggleBinding(k, desktop.sway)));
    });
  }
}

ProcessingCardView::ProcessingCardView(RecordingState::Kind state, const MainWindowState& app, QWidget* parent)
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
  // The wait's words are longer than the phase's name: they wrap rather than
  // widen the card past the smallest window.
  heading->setWordWrap(true);
  heading->setAlignment(Qt::AlignHCenter);
  column()->addWidget(heading);
  auto* line = caption(enhancing ? "Polishing text with AI" : "", Theme::textTertiary());
  line->setObjectName("processingCaption");
  // Its room stays while it stands aside: the card does not jump when the wait ends.
  QSizePolicy policy = line->sizePolicy();
  policy.setRetainSizeWhenHidden(true);
  line->setSizePolicy(policy);
  column()->addWidget(line, 0, Qt::AlignHCenter);
  if (enhancing) return;
  // The short path settles the road once the speech is cut, and the model's
  // load may still be under way: the card follows both.
  const Published<TranscriptionEngine>& engine = app.transcriptionEngine();
  const Published<std::optional<std::string>>* wait = app.modelWait();
  auto show = [heading, line, &engine, wait] {
    const std::optional<std::string> waiting = wait ? wait->get() : std::nullopt;
    heading->setText(QString::fromStdString(waiting.value_or("Transcribing...")));
    line->setText(QString::fromStdString(transcribingCaption(engine.get())));
    line->setVisible(!waiting);
  };
  show();
  subscriptions_ += engine.subscribe([show](const TranscriptionEngine&) { show(); });
  if (wait) subscriptions_ += wait->subscribe([show](const std::optional<std::string>&) { show(); });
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
                                          Theme::recordingText(), 32, 12, 16, 8, nullptr},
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

}  // namespace voxlet
