#include "ui/settings/transcription_model_section.h"

#include <QBoxLayout>
#include <QMouseEvent>

#include "app/transcriber_availability.h"
#include "platform/log.h"
#include "ui/components.h"

namespace voxlet {
namespace {

// The row's whole rectangle is the button; its parts are drawn by children
// that let clicks through.
class RowButton final : public QAbstractButton {
 public:
  explicit RowButton(QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    // As tall as its wrapped texts need at its width.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }
  QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(100, 40); }
  bool hasHeightForWidth() const override { return layout() && layout()->hasHeightForWidth(); }
  int heightForWidth(int width) const override { return layout() ? layout()->totalHeightForWidth(width) : -1; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    paintFocusRing(p, *this, roundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 10));
  }
  void keyPressEvent(QKeyEvent* event) override {
    if (!pressOnReturn(*this, event)) QAbstractButton::keyPressEvent(event);
  }
};

void passClicks(QWidget* w) { w->setAttribute(Qt::WA_TransparentForMouseEvents); }

}  // namespace

TranscriptionModelSection::TranscriptionModelSection(MainExecutor& main, TranscriptionModelControls& service,
                                                     ModelDownloadService& downloader, QWidget* parent)
    : QWidget(parent), main_(main), service_(service), downloader_(downloader) {
  setObjectName("transcriptionModels");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  for (size_t i = 0; i < kRowModels.size(); ++i) {
    const TranscriptionModel model = kRowModels[i];
    const auto text = settings_text::modelRow(model);
    auto* button = new RowButton(this);
    button->setObjectName(qs("model." + std::string(rawValue(model))));
    button->setAccessibleName(qs(text.name));
    auto* row = new QHBoxLayout(button);
    // Room at the edges for the focus ring.
    row->setContentsMargins(4, 8, 6, 8);
    row->setSpacing(12);
    RowView& view = rows_[i];
    view.button = button;
    view.icon = new SettingsSymbolView(text.icon, 18, Theme::textTertiary(), 28, button);
    row->addWidget(view.icon);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = new QHBoxLayout;
    title->setSpacing(6);
    view.name = makeLabel(text.name, Theme::bodyFont(), Theme::textPrimary(), button);
    title->addWidget(view.name);
    auto* size = makeLabel(text.size, Theme::smallFont(), Theme::textTertiary(), button);
    size->setContentsMargins(6, 2, 6, 2);
    size->setStyleSheet(QString("QLabel { background: %1; border-radius: 4px; }").arg(Theme::surfaceSecondary().name()));
    title->addWidget(size);
    title->addStretch(1);
    texts->addLayout(title);
    texts->addWidget(wrapping(makeLabel(text.description, Theme::smallFont(), Theme::textSecondary(), button)));
    view.notice = wrapping(makeLabel(kSetAsideModel, Theme::smallFont(), Theme::error(), button));
    view.notice->setObjectName("setAsideNotice");
    view.notice->hide();
    texts->addWidget(view.notice);
    row->addLayout(texts, 1);
    view.indicatorHolder = new QWidget(button);
    view.indicatorHolder->setFixedSize(20, 20);
    new QHBoxLayout(view.indicatorHolder);
    view.indicatorHolder->layout()->setContentsMargins(0, 0, 0, 0);
    row->addWidget(view.indicatorHolder);
    for (QWidget* child : button->findChildren<QWidget*>()) passClicks(child);
    connect(button, &QAbstractButton::clicked, this, [this, model] { choose(model); });
    layout->addWidget(button);
    if (i + 1 < kRowModels.size()) layout->addWidget(rowDivider(this));
  }

  progress_ = new QWidget(this);
  progress_->setObjectName("modelDownloadProgress");
  auto* block = new QVBoxLayout(progress_);
  block->setContentsMargins(36, 12, 0, 0);
  block->setSpacing(4);
  auto* line1 = new QHBoxLayout;
  line1->addWidget(new SettingsSymbolView("arrow.down.circle", 12, Theme::warning(), 12, progress_));
  FontToken medium = Theme::smallFont();
  medium.weight = QFont::Medium;
  progressTitle_ = makeLabel("", medium, Theme::textSecondary(), progress_);
  progressTitle_->setObjectName("downloadTitle");
  line1->addWidget(progressTitle_);
  line1->addStretch(1);
  progressPercent_ = makeLabel("", Theme::smallFont(), Theme::textTertiary(), progress_);
  progressPercent_->setObjectName("downloadPercent");
  line1->addWidget(progressPercent_);
  block->addLayout(line1);
  auto* line2 = new QHBoxLayout;
  progressSize_ = makeLabel("", Theme::smallFont(), Theme::textTertiary(), progress_);
  line2->addWidget(progressSize_);
  line2->addStretch(1);
  line2->addWidget(new SettingsSymbolView("clock", 10, Theme::textTertiary(), 10, progress_));
  progressElapsed_ = makeLabel("", Theme::smallFont(), Theme::textTertiary(), progress_);
  line2->addWidget(progressElapsed_);
  block->addLayout(line2);
  progressBar_ = new ProgressBar(6, progress_);
  progressBar_->setAccessibleName("Download progress");
  block->addWidget(progressBar_);
  layout->addWidget(progress_);

  auto redraw = [this](const auto&) { render(); };
  subscriptions_ += service_.currentModel().subscribe(redraw);
  subscriptions_ += service_.isLoaded().subscribe(redraw);
  subscriptions_ += service_.isLoading().subscribe(redraw);
  subscriptions_ += downloader_.isDownloading.subscribe(redraw);
  subscriptions_ += downloader_.currentModel.subscribe(redraw);
  subscriptions_ += downloader_.progress.subscribe(redraw);
  subscriptions_ += downloader_.downloadedBytes.subscribe(redraw);
  subscriptions_ += downloader_.totalBytes.subscribe(redraw);
  subscriptions_ += downloader_.elapsedSeconds.subscribe(redraw);
  if (const auto* setAside = service_.setAsideModel()) subscriptions_ += setAside->subscribe(redraw);
  render();
}

void TranscriptionModelSection::render() {
  const TranscriptionModel current = service_.currentModel();
  const bool busy = downloader_.isDownloading.get() || service_.isLoading().get();
  for (size_t i = 0; i < rows_.size(); ++i) {
    const TranscriptionModel model = kRowModels[i];
    RowView& view = rows_[i];
    const bool isCurrent = model == current;
    view.icon->setSymbol(view.icon->symbol(), isCurrent ? Theme::accent() : Theme::textTertiary());
    QFont font = Theme::bodyFont().font();
    font.setWeight(isCurrent ? QFont::DemiBold : QFont::Normal);
    view.name->setFont(font);
    view.button->setEnabled(!busy);
    const auto* setAside = service_.setAsideModel();
    const bool damaged = setAside && setAside->get() && whisperModelOf(model) == *setAside->get();
    view.notice->setVisible(damaged);
    view.button->setAccessibleDescription(damaged ? qs(kSetAsideModel) : QString());
    const auto indicator = settings_text::modelIndicator(isCurrent, service_.isLoading().get(), service_.isLoaded().get(),
                                                         service_.isModelDownloaded(model), model);
    auto* holder = qobject_cast<QBoxLayout*>(view.indicatorHolder->layout());
    if (indicator != view.indicator || holder->count() == 0) {
      clearLayout(holder);
      QWidget* w = nullptr;
      switch (indicator) {
        case settings_text::ModelIndicator::spinner: w = new SmallSpinner(12, view.indicatorHolder); break;
        case settings_text::ModelIndicator::loaded:
          w = new SettingsSymbolView("checkmark.circle.fill", 16, Theme::success(), 16, view.indicatorHolder);
          break;
        case settings_text::ModelIndicator::notLoaded:
          w = new SettingsSymbolView("circle", 16, Theme::textTertiary(), 16, view.indicatorHolder);
          break;
        case settings_text::ModelIndicator::download:
          w = new SettingsSymbolView("arrow.down.circle", 16, Theme::textTertiary(), 16, view.indicatorHolder);
          break;
        case settings_text::ModelIndicator::none: w = new QWidget(view.indicatorHolder); break;
      }
      w->setAttribute(Qt::WA_TransparentForMouseEvents);
      holder->addWidget(w);
      view.indicator = indicator;
    }
  }
  const auto& downloading = downloader_.currentModel.get();
  const bool showProgress = downloader_.isDownloading.get() && downloading.has_value();
  progress_->setVisible(showProgress);
  if (showProgress) {
    progressTitle_->setText(qs("Downloading " + settings_text::whisperDownloadName(*downloading)));
    progressPercent_->setText(qs(settings_text::percent(downloader_.progress.get())));
    progressSize_->setText(qs(downloader_.sizeString()));
    progressElapsed_->setText(qs(downloader_.elapsedTimeString()));
    progressBar_->setProgress(downloader_.progress.get());
  }
}

void TranscriptionModelSection::choose(TranscriptionModel model) {
  TranscriptionModelControls* service = &service_;
  spawn(main_, [](TranscriptionModelControls* service, TranscriptionModel model) -> Task<void> {
    Status status = co_await service->switchModel(model);
    if (!status.ok()) log(LogLevel::ERROR, LogCategory::Whisper, "Failed to switch model: " + status.error().message);
  }(service, model));
}

}  // namespace voxlet
