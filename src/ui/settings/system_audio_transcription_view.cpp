#include "ui/settings/system_audio_transcription_view.h"

#include <QBoxLayout>
#include <QPainter>
#include <QScrollArea>

#include "ui/components.h"
#include "ui/settings/settings_text.h"

namespace voxlet {
namespace {

std::vector<SystemAudioSegment> segmentsOf(const std::vector<SystemAudioTranscriptionService::Segment>& segments) {
  std::vector<SystemAudioSegment> out;
  out.reserve(segments.size());
  for (const auto& s : segments) out.push_back({s.startMs, s.endMs, s.text, s.speakerIndex});
  return out;
}

}  // namespace

SystemAudioServiceAdapter::SystemAudioServiceAdapter(SystemAudioTranscriptionService& service)
    : service_(service), segments_(segmentsOf(service.transcribedSegments.get())) {
  segmentsFeed_ = service_.transcribedSegments.subscribe(
      [this](const std::vector<SystemAudioTranscriptionService::Segment>& segments) { segments_ = segmentsOf(segments); });
}

SystemAudioTranscriptionView::SystemAudioTranscriptionView(SystemAudioTranscription& service, QWidget* parent)
    : QWidget(parent), service_(service) {
  setObjectName("systemAudioTranscription");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 18);
  layout->setSpacing(12);

  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  header->addWidget(new SettingsSymbolView("speaker.wave.2.fill", 14, Theme::accent(), 14, this));
  FontToken medium = Theme::captionFont();
  medium.weight = QFont::Medium;
  header->addWidget(makeLabel("System Audio", medium, Theme::textPrimary(), this));
  badge_ = new QWidget(this);
  badge_->setObjectName("captureBadge");
  auto* badge = new QHBoxLayout(badge_);
  badge->setContentsMargins(6, 2, 6, 2);
  badge->setSpacing(4);
  badgeDot_ = new SettingsSymbolView("circle.fill", 6, Theme::warning(), 6, badge_);
  badge->addWidget(badgeDot_);
  badgeText_ = makeLabel("Listening", Theme::smallFont(), Theme::warning(), badge_);
  badge->addWidget(badgeText_);
  header->addWidget(badge_);
  header->addStretch(1);
  time_ = makeLabel("", Theme::smallFont(), Theme::textTertiary(), this);
  time_->setObjectName("utteranceTime");
  header->addWidget(time_);
  FontToken bold = Theme::smallFont();
  bold.weight = QFont::Bold;
  count_ = makeLabel("", bold, Theme::accent(), this);
  count_->setObjectName("segmentCount");
  count_->setAlignment(Qt::AlignCenter);
  count_->setMinimumSize(18, 18);
  count_->setStyleSheet(QString("QLabel { background: rgba(%1, %2, %3, 31); border-radius: 9px; padding: 0 4px; }")
                            .arg(Theme::accent().red())
                            .arg(Theme::accent().green())
                            .arg(Theme::accent().blue()));
  header->addWidget(count_);
  clear_ = new SettingsPillButton("Clear", Theme::smallFont(), Theme::textTertiary(), Qt::transparent, 2, 0, 0, this);
  clear_->setObjectName("clear");
  connect(clear_, &QAbstractButton::clicked, this, [this] { service_.clearTranscription(); });
  header->addWidget(clear_);
  layout->addLayout(header);

  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scroll->setMinimumHeight(60);
  scroll->setMaximumHeight(120);
  // The well's own colour behind the rows (a see-through viewport paints black off screen).
  const QColor well = colorFromHex("ECE9E4");
  QPalette palette = scroll->palette();
  palette.setColor(QPalette::Window, well);
  palette.setColor(QPalette::Base, well);
  scroll->setPalette(palette);
  scroll->viewport()->setPalette(palette);
  scroll->viewport()->setAutoFillBackground(true);
  auto* content = new QWidget(scroll);
  content->setPalette(palette);
  content->setAutoFillBackground(true);
  auto* contentLayout = new QVBoxLayout(content);
  contentLayout->setContentsMargins(12, 12, 12, 12);
  contentLayout->setSpacing(8);
  rows_ = new QVBoxLayout;
  rows_->setSpacing(8);
  contentLayout->addLayout(rows_);
  QFont italic = Theme::captionFont().font();
  italic.setItalic(true);
  waiting_ = makeLabel("Waiting for system audio...", Theme::captionFont(), Theme::textTertiary(), content);
  waiting_->setFont(italic);
  waiting_->setObjectName("waiting");
  contentLayout->addWidget(waiting_);
  progress_ = new QWidget(content);
  progress_->setObjectName("segmentProgress");
  auto* progress = new QHBoxLayout(progress_);
  progress->setContentsMargins(0, 0, 0, 0);
  progress->setSpacing(4);
  progress->addWidget(new SmallSpinner(10, progress_));
  progressText_ = makeLabel("", Theme::smallFont(), Theme::textTertiary(), progress_);
  QFont smallItalic = Theme::smallFont().font();
  smallItalic.setItalic(true);
  progressText_->setFont(smallItalic);
  progress->addWidget(progressText_, 1);
  contentLayout->addWidget(progress_);
  contentLayout->addStretch(1);
  scroll->setWidget(content);
  area_ = new NeumorphicInset(16, scroll, this);
  area_->setObjectName("transcriptArea");
  area_->setMinimumHeight(60);
  area_->setMaximumHeight(120);
  layout->addWidget(area_);

  error_ = new QWidget(this);
  error_->setObjectName("errorLine");
  auto* error = new QHBoxLayout(error_);
  error->setContentsMargins(0, 0, 0, 0);
  error->setSpacing(4);
  error->addWidget(new SettingsSymbolView("exclamationmark.triangle.fill", 10, Theme::warning(), 10, error_), 0, Qt::AlignTop);
  errorText_ = makeLabel("", Theme::smallFont(), Theme::warning(), error_);
  errorText_->setWordWrap(true);
  errorText_->setMaximumHeight(QFontMetrics(errorText_->font()).lineSpacing() * 2 + 1);
  error->addWidget(errorText_, 1);
  layout->addWidget(error_);

  auto redraw = [this](const auto&) { render(); };
  subscriptions_ += service_.isCapturing().subscribe(redraw);
  subscriptions_ += service_.isSpeechDetected().subscribe(redraw);
  subscriptions_ += service_.speechDetectedDuration().subscribe(redraw);
  subscriptions_ += service_.segmentCount().subscribe(redraw);
  subscriptions_ += service_.transcribedSegments().subscribe([this](const auto&) {
    renderRows();
    render();
  });
  subscriptions_ += service_.currentSegmentProgress().subscribe(redraw);
  subscriptions_ += service_.error().subscribe(redraw);
  renderRows();
  render();
}

void SystemAudioTranscriptionView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect()).adjusted(0, 0, 0, -2);
  const ShadowToken& s = Theme::subtleShadow();
  paintShadow(painter, roundedRect(r.adjusted(1, 1, -1, 0), 24), s.color, 3, QPointF(0, 1.5));
  painter.fillPath(roundedRect(r, 24), Theme::surface());
}

void SystemAudioTranscriptionView::render() {
  const bool capturing = service_.isCapturing().get();
  const bool speech = service_.isSpeechDetected().get();
  const QColor badgeColor = speech ? Theme::success() : Theme::warning();
  badge_->setVisible(capturing);
  badgeDot_->setSymbol("circle.fill", badgeColor);
  badgeText_->setText(speech ? "VAD Active" : "Listening");
  setLabelColor(badgeText_, badgeColor);
  const QColor tint = withOpacity(badgeColor, 0.15);
  badge_->setStyleSheet(QString("#captureBadge { background: rgba(%1, %2, %3, %4); border-radius: 4px; }")
                            .arg(tint.red())
                            .arg(tint.green())
                            .arg(tint.blue())
                            .arg(tint.alpha()));
  badge_->setAttribute(Qt::WA_StyledBackground);
  time_->setVisible(capturing);
  time_->setText(qs(settings_text::utteranceTime(service_.speechDetectedDuration())));
  const int count = service_.segmentCount();
  count_->setVisible(count >= 1);
  count_->setText(QString::number(count));
  const auto& segments = service_.transcribedSegments().get();
  clear_->setVisible(!segments.empty());

  waiting_->setVisible(segments.empty() && capturing);
  progress_->setVisible(!service_.currentSegmentProgress().get().empty());
  progressText_->setText(qs(service_.currentSegmentProgress()));
  const auto& error = service_.error().get();
  error_->setVisible(error.has_value());
  errorText_->setText(qs(error.value_or("")));
}

void SystemAudioTranscriptionView::renderRows() {
  const auto& segments = service_.transcribedSegments().get();
  // Rows past the end of the list go; rows whose segment changed are rewritten.
  while (rowLabels_.size() > segments.size()) {
    QLabel* row = rowLabels_.back();
    rowLabels_.pop_back();
    rows_->removeWidget(row);
    delete row;
  }
  shown_.resize(rowLabels_.size());
  for (size_t i = 0; i < rowLabels_.size(); ++i) {
    if (shown_[i] == segments[i]) continue;
    shown_[i] = segments[i];
    rowLabels_[i]->setText(qs(settings_text::segmentRow(i + 1, segments[i])));
  }
  for (size_t i = rowLabels_.size(); i < segments.size(); ++i) {
    auto* row = makeLabel(settings_text::segmentRow(i + 1, segments[i]), FontToken{FontToken::Design::rounded, QFont::Normal, 13},
                          Theme::textPrimary(), area_);
    row->setObjectName("segmentRow");
    row->setWordWrap(true);
    row->setTextInteractionFlags(Qt::TextSelectableByMouse);
    rows_->addWidget(row);
    rowLabels_.push_back(row);
    shown_.push_back(segments[i]);
  }
}

std::vector<std::string> SystemAudioTranscriptionView::rowTexts() const {
  std::vector<std::string> texts;
  for (int i = 0; i < rows_->count(); ++i)
    if (auto* label = qobject_cast<QLabel*>(rows_->itemAt(i)->widget())) texts.push_back(label->text().toStdString());
  return texts;
}

}  // namespace voxlet
