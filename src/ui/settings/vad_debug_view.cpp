#include "ui/settings/vad_debug_view.h"

#include <QBoxLayout>
#include <QPainter>

#include "app/app_state.h"
#include "ui/components.h"
#include "ui/settings/llm_settings_view.h"
#include "ui/settings/settings_text.h"

namespace voxlet {

const Published<RecordingState>& AppStateVADDebugSource::state() const { return state_.state; }
const Published<std::string>& AppStateVADDebugSource::streamingProgress() const { return state_.streamingProgress; }
const Published<double>& AppStateVADDebugSource::recordingDuration() const { return state_.recordingDuration; }

std::optional<VADDebugSource::Streaming> AppStateVADDebugSource::streaming() const {
  StreamingTranscriptionService* service = state_.streamingService();
  if (!service) return std::nullopt;
  return Streaming{service->isSpeechDetected.get(), service->segmentCount.get(), service->processingProgress.get(),
                   service->accumulatedText.get()};
}

namespace {
FontToken mono(QFont::Weight weight, double size) { return FontToken{FontToken::Design::monospaced, weight, size}; }
}  // namespace

VADDebugView::VADDebugView(VADDebugSource& source, AppSettings& settings, QWidget* parent)
    : QWidget(parent), source_(source), settings_(settings) {
  setObjectName("vadDebug");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(24, 0, 24, 0);
  outer->setSpacing(0);
  card_ = new SettingsCard(this, 12, Theme::surfaceSecondary(), false, 12);
  auto* content = static_cast<SettingsCard*>(card_)->content();
  content->setSpacing(8);
  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  header->addWidget(new SettingsSymbolView("ladybug.fill", 10, Theme::accent(), 10, card_));
  FontToken medium = Theme::smallFont();
  medium.weight = QFont::Medium;
  header->addWidget(makeLabel("VAD Debug", medium, Theme::textSecondary(), card_));
  header->addStretch(1);
  indicator_ = new QWidget(card_);
  indicator_->setObjectName("speechIndicator");
  auto* indicator = new QHBoxLayout(indicator_);
  indicator->setContentsMargins(0, 0, 0, 0);
  indicator->setSpacing(4);
  speechDot_ = new SettingsSymbolView("circle.fill", 8, Qt::gray, 8, indicator_);
  indicator->addWidget(speechDot_);
  speechText_ = makeLabel("Silence", mono(QFont::Medium, 9), Theme::textTertiary(), indicator_);
  indicator->addWidget(speechText_);
  header->addWidget(indicator_);
  content->addLayout(header);
  rows_ = new QVBoxLayout;
  rows_->setSpacing(4);
  content->addLayout(rows_);
  outer->addWidget(card_);

  auto redraw = [this](const auto&) { render(); };
  subscriptions_ += settings_.showDebugInfo.published().subscribe(redraw);
  subscriptions_ += source_.state().subscribe(redraw);
  subscriptions_ += source_.streamingProgress().subscribe(redraw);
  subscriptions_ += source_.recordingDuration().subscribe(redraw);
  render();
}

void VADDebugView::paintEvent(QPaintEvent*) {}

void VADDebugView::render() {
  const bool on = settings_.showDebugInfo.get();
  // Off: no card and no padding at all.
  setVisible(on);
  if (!on) return;
  const auto streaming = source_.streaming();
  const bool recording = source_.state().get().is(RecordingState::Kind::recording);
  indicator_->setVisible(recording && streaming.has_value());
  if (streaming) {
    const bool speaking = streaming->isSpeechDetected;
    speechDot_->setSymbol("circle.fill", speaking ? statusColorValue(settings_text::StatusColor::green)
                                                  : withOpacity(statusColorValue(settings_text::StatusColor::gray), 0.4));
    speechText_->setText(speaking ? "Speaking" : "Silence");
    setLabelColor(speechText_, speaking ? statusColorValue(settings_text::StatusColor::green) : Theme::textTertiary());
  }

  std::vector<std::pair<std::string, std::string>> rows;
  rows.emplace_back("VAD Status", streaming ? "Ready" : "Not initialized");
  rows.emplace_back("Streaming", recording ? "Active" : "Inactive");
  if (streaming) {
    rows.emplace_back("Segments", std::to_string(streaming->segmentCount));
    if (!streaming->processingProgress.empty()) rows.emplace_back("Progress", streaming->processingProgress);
    if (!streaming->accumulatedText.empty()) rows.emplace_back("Text", settings_text::debugTextValue(streaming->accumulatedText));
  }
  if (!source_.streamingProgress().get().empty()) rows.emplace_back("Status", source_.streamingProgress().get());

  clearLayout(rows_);
  for (const auto& [label, value] : rows) {
    auto* row = new QHBoxLayout;
    auto* l = makeLabel(label, mono(QFont::Medium, 10), Theme::textTertiary(), card_);
    l->setFixedWidth(70);
    l->setObjectName("debugLabel");
    row->addWidget(l);
    auto* v = makeLabel(value, mono(QFont::Normal, 10), Theme::textSecondary(), card_);
    v->setObjectName("debugValue");
    v->setWordWrap(false);
    v->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(v, 1);
    rows_->addLayout(row);
  }
}

std::vector<std::pair<std::string, std::string>> VADDebugView::rows() const {
  std::vector<std::pair<std::string, std::string>> out;
  const auto labels = card_->findChildren<QLabel*>("debugLabel");
  const auto values = card_->findChildren<QLabel*>("debugValue");
  for (qsizetype i = 0; i < labels.size() && i < values.size(); ++i)
    out.emplace_back(labels[i]->text().toStdString(), values[i]->text().toStdString());
  return out;
}

}  // namespace voxlet
