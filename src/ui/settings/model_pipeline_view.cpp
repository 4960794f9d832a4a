#include "ui/settings/model_pipeline_view.h"

#include <QBoxLayout>
#include <cmath>

#include "core/text_rules.h"
#include "ui/label_text.h"

namespace voxlet {

ModelPipelineTexts modelPipelineTexts(const std::string& model, const ModelPipelineProgress& progress,
                                      std::optional<bool> installed) {
  ModelPipelineTexts texts;
  if (!progress.isBusy() && installed && (*installed || progress.stage != ModelPipelineStage::failed)) {
    texts.headline = model;
    texts.detail = *installed ? "Downloaded and ready"
                              : "Not downloaded yet: it is downloaded and converted when it is first needed";
    texts.visible = true;
    return texts;
  }
  const double fraction = progress.fraction();
  if (fraction >= 0) texts.percent = std::to_string(static_cast<int>(std::floor(fraction * 100))) + "%";
  switch (progress.stage) {
    case ModelPipelineStage::idle:
    case ModelPipelineStage::finished: return {};
    case ModelPipelineStage::downloading:
      texts.headline = std::string(stageTitle(progress.stage)) + " " + model;
      texts.detail = progress.totalBytes < 1
                         ? "Asking the server for the file sizes"
                         : formatBytes(progress.downloadedBytes, SmallestByteUnit::kilobytes) + " of " +
                               formatBytes(progress.totalBytes, SmallestByteUnit::kilobytes);
      break;
    case ModelPipelineStage::converting:
      texts.headline = std::string(stageTitle(progress.stage)) + " " + model;
      texts.detail = "Preparing the downloaded model for this computer";
      break;
    case ModelPipelineStage::failed:
      texts.headline = model + " could not be installed";
      texts.detail = progress.error;
      texts.percent.clear();
      texts.failed = true;
      break;
  }
  texts.visible = true;
  return texts;
}

ModelPipelineView::ModelPipelineView(std::string model, const Published<ModelPipelineProgress>& progress,
                                     std::function<bool()> isInstalled, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), isInstalled_(std::move(isInstalled)) {
  setObjectName("modelPipeline");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  auto* top = new QHBoxLayout;
  FontToken medium = Theme::smallFont();
  medium.weight = QFont::Medium;
  headline_ = makeLabel("", medium, Theme::textSecondary(), this);
  headline_->setObjectName("pipelineHeadline");
  top->addWidget(headline_);
  top->addStretch(1);
  percent_ = makeLabel("", Theme::smallFont(), Theme::textTertiary(), this);
  percent_->setObjectName("pipelinePercent");
  top->addWidget(percent_);
  column->addLayout(top);
  bar_ = new ProgressBar(6, this);
  bar_->setAccessibleName("Model progress");
  column->addWidget(bar_);
  detail_ = makeLabel("", Theme::smallFont(), Theme::textTertiary(), this);
  detail_->setObjectName("pipelineDetail");
  detail_->setWordWrap(true);
  column->addWidget(detail_);
  subscription_ = progress.subscribe([this](const ModelPipelineProgress& now) { render(now); });
  render(progress.get());
}

void ModelPipelineView::render(const ModelPipelineProgress& progress) {
  const auto texts = modelPipelineTexts(model_, progress,
                                        isInstalled_ ? std::optional<bool>(isInstalled_()) : std::nullopt);
  setVisible(texts.visible);
  if (!texts.visible) return;
  headline_->setText(qs(texts.headline));
  percent_->setText(qs(texts.percent));
  detail_->setText(qs(texts.detail));
  QPalette palette = detail_->palette();
  palette.setColor(QPalette::WindowText, texts.failed ? Theme::errorText() : Theme::textTertiary());
  detail_->setPalette(palette);
  const double fraction = progress.fraction();
  bar_->setVisible(progress.isBusy());
  bar_->setProgress(fraction < 0 ? 0.0 : fraction);
}

}  // namespace voxlet
