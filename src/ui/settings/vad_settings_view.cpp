#include "ui/settings/vad_settings_view.h"

#include <QBoxLayout>

#include "ui/settings/settings_text.h"
#include "ui/settings/settings_widgets.h"

namespace voxlet {

VADSettingsView::VADSettingsView(AppSettings& settings, QWidget* parent) : QWidget(parent), settings_(settings) {
  setObjectName("vadSettings");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 8, 0, 0);
  layout->setSpacing(12);
  FontToken medium = Theme::captionFont();
  medium.weight = QFont::Medium;
  auto* title = makeLabel("Voice Activity Detection", medium, Theme::textSecondary(), this);
  title->setContentsMargins(4, 0, 0, 0);
  layout->addWidget(title);
  auto* card = new SettingsCard(this);
  card->content()->setSpacing(4);
  auto* valueRow = new QHBoxLayout;
  valueRow->addWidget(makeLabel("Silence threshold", Theme::captionFont(), Theme::textPrimary(), card));
  valueRow->addStretch(1);
  value_ = makeLabel("", Theme::captionFont(), Theme::accentText(), card);
  value_->setObjectName("silenceThresholdValue");
  valueRow->addWidget(value_);
  card->content()->addLayout(valueRow);
  slider_ = new QSlider(Qt::Horizontal, card);
  slider_->setObjectName("silenceThreshold");
  slider_->setAccessibleName("Silence threshold");
  slider_->setRange(0, settings_text::vadSliderPosition(settings_text::kVadMax));
  slider_->setSingleStep(1);
  slider_->setPageStep(1);
  takeWheelOnlyWhenFocused(slider_);
  slider_->setStyleSheet(QString("QSlider::sub-page:horizontal { background: %1; border-radius: 2px; }")
                             .arg(Theme::accent().name()));
  card->content()->addWidget(slider_);
  auto* description = makeLabel(settings_text::kSilenceThresholdHint, Theme::smallFont(),
                                Theme::textTertiary(), card);
  description->setWordWrap(true);
  card->content()->addWidget(description);
  layout->addWidget(card);

  connect(slider_, &QSlider::valueChanged, this,
          [this](int position) { settings_.vadSilenceThreshold = settings_text::vadValueAt(position); });
  subscriptions_ += settings_.vadSilenceThreshold.published().subscribe([this](const double&) { render(); });
  render();
}

void VADSettingsView::render() {
  const double value = settings_.vadSilenceThreshold.get();
  value_->setText(qs(settings_text::silenceThreshold(value)));
  const QSignalBlocker blocker(slider_);
  slider_->setValue(settings_text::vadSliderPosition(value));
}

}  // namespace voxlet
