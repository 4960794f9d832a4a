#include "ui/settings/transcription_model_section.h"

#include <QApplication>
#include <QBoxLayout>
#include <QMouseEvent>
#include <QToolTip>

#include "app/speech_model_work.h"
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
  bool event(QEvent* event) override {
    // A click on a row that cannot be chosen says why at once; its tooltip
    // alone would wait for the pointer to rest.
    if (event->type() == QEvent::MouseButtonRelease && !isEnabled() && !toolTip().isEmpty()) {
      QToolTip::showText(static_cast<QMouseEvent*>(event)->globalPosition().toPoint(), toolTip(), this);
      return true;
    }
    return QAbstractButton::event(event);
  }
};

void passClicks(QWidget* w) { w->setAttribute(Qt::WA_TransparentForMouseEvents); }

bool within(const QWidget* ancestor, const QWidget* w) { return w && (w == ancestor || ancestor->isAncestorOf(w)); }

// Whether a control can hold the keyboard focus as it is now.
bool canFocus(const QWidget* w) { return w && w->isVisibleTo(w->window()) && w->isEnabled(); }

struct PillLook {
  QColor text;
  QColor fill;
};
PillLook actionLook(settings_text::ModelRowAction action) {
  using enum settings_text::ModelRowAction;
  switch (action) {
    case pause: return {Theme::warningText(), withOpacity(Theme::warning(), 0.15)};
    case resume: return {Theme::textOnAccent(), Theme::warning()};
    case download:
    case tryAgain:
    case none: break;
  }
  return {Theme::textOnAccent(), Theme::accent()};
}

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
    RowView& view = rows_[i];
    view.row = new QWidget(this);
    view.row->setObjectName(qs("modelRow." + std::string(rawValue(model))));
    auto* rowColumn = new QVBoxLayout(view.row);
    rowColumn->setContentsMargins(0, 0, 0, 0);
    rowColumn->setSpacing(0);
    auto* rowLine = new QHBoxLayout;
    rowLine->setSpacing(8);
    auto* button = new RowButton(view.row);
    button->setObjectName(qs("model." + std::string(rawValue(model))));
    button->setAccessibleName(qs(text.name));
    auto* row = new QHBoxLayout(button);
    // Room at the edges for the focus ring.
    row->setContentsMargins(4, 8, 6, 8);
    row->setSpacing(12);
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
    view.notice = wrapping(makeLabel(kSetAsideModel, Theme::smallFont(), Theme::errorText(), button));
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
    connect(button, &QAbstractButton::clicked, this, [this, i] { choose(i); });
    rowLine->addWidget(button, 1);
    auto* actionLine = new QHBoxLayout;
    actionLine->setContentsMargins(44, 0, 0, 4);
    actionLine->setSpacing(8);

    {
      FontToken medium = Theme::captionFont();
      medium.weight = QFont::Medium;
      const auto look = actionLook(settings_text::ModelRowAction::download);
      view.action = new SettingsPillButton("Download", medium, look.text, look.fill, 12, 4, 12, view.row);
      view.action->setObjectName("modelAction");
      view.action->hide();
      connect(view.action, &QAbstractButton::clicked, this, [this, i] { act(i); });
      actionLine->addWidget(view.action);
      view.cancel = new SettingsPillButton("Cancel", Theme::captionFont(), Theme::textSecondary(),
                                           Theme::surfaceSecondary(), 12, 4, 12, view.row);
      view.cancel->setObjectName("modelCancel");
      view.cancel->setAccessibleName(qs("Cancel download of " + text.name));
      view.cancel->hide();
      // Stops the download, or forgets a stopped one, and deletes what it saved.
      connect(view.cancel, &QAbstractButton::clicked, this, [this, i] { discard(i); });
      actionLine->addWidget(view.cancel);
      actionLine->addStretch(1);
    }
    rowColumn->addLayout(rowLine);
    // Under the row's texts, so the names keep their room in a narrow window.
    rowColumn->addLayout(actionLine);
    buildProgress(view);
    rowColumn->addWidget(view.progress);
    if (!whisperModelOf(model) && service_.parakeetDownload()) {
      view.pipeline = new ModelPipelineView(text.name, parakeetRunning_, nullptr, view.row);
      view.pipeline->setObjectName("parakeetPipeline");
      view.pipeline->setContentsMargins(44, 4, 0, 4);
      rowColumn->addWidget(view.pipeline);
    }
    view.failure = wrapping(makeLabel("", Theme::smallFont(), Theme::errorText(), view.row));
    view.failure->setObjectName("modelFailure");
    view.failure->setContentsMargins(44, 0, 0, 4);
    view.failure->hide();
    rowColumn->addWidget(view.failure);
    layout->addWidget(view.row);
    if (i + 1 < kRowModels.size()) layout->addWidget(rowDivider(this));
  }

  auto redraw = [this](const auto&) { render(); };
  subscriptions_ += service_.currentModel().subscribe(redraw);
  subscriptions_ += service_.isLoaded().subscribe(redraw);
  subscriptions_ += service_.isLoading().subscribe(redraw);
  subscriptions_ += service_.switchingTo().subscribe(redraw);
  subscriptions_ += downloader_.isDownloading.subscribe([this](const bool& downloading) {
    if (downloading) {
      rate_.reset();
      sampleRate();
    }
    render();
  });
  subscriptions_ += downloader_.currentModel.subscribe(redraw);
  subscriptions_ += downloader_.progress.subscribe(redraw);
  subscriptions_ += downloader_.downloadedBytes.subscribe([this](const int64_t&) {
    sampleRate();
    render();
  });
  subscriptions_ += downloader_.totalBytes.subscribe(redraw);
  subscriptions_ += downloader_.error.subscribe(redraw);
  if (const auto* setAside = service_.setAsideModel()) subscriptions_ += setAside->subscribe(redraw);
  if (const auto* parakeet = service_.parakeetDownload())
    subscriptions_ += parakeet->subscribe([this](const ModelPipelineProgress& now) {
      parakeetRunning_ = now.isBusy() ? now : ModelPipelineProgress{};
      render();
    });
  render();
}

void TranscriptionModelSection::buildProgress(RowView& view) {
  view.progress = new QWidget(view.row);
  view.progress->setObjectName("modelDownloadProgress");
  view.progress->hide();
  auto* block = new QVBoxLayout(view.progress);
  block->setContentsMargins(36, 4, 0, 4);
  block->setSpacing(4);
  auto* line1 = new QHBoxLayout;
  line1->addWidget(new SettingsSymbolView("arrow.down.circle", 12, Theme::warning(), 12, view.progress));
  FontToken medium = Theme::smallFont();
  medium.weight = QFont::Medium;
  view.progressTitle = makeLabel("", medium, Theme::textSecondary(), view.progress);
  view.progressTitle->setObjectName("downloadTitle");
  line1->addWidget(view.progressTitle);
  line1->addStretch(1);
  view.progressPercent = makeLabel("", Theme::smallFont(), Theme::textTertiary(), view.progress);
  view.progressPercent->setObjectName("downloadPercent");
  line1->addWidget(view.progressPercent);
  block->addLayout(line1);
  auto* line2 = new QHBoxLayout;
  view.progressSize = makeLabel("", Theme::smallFont(), Theme::textTertiary(), view.progress);
  view.progressSize->setObjectName("downloadSize");
  line2->addWidget(view.progressSize);
  line2->addStretch(1);
  view.progressClock = new SettingsSymbolView("clock", 10, Theme::textTertiary(), 10, view.progress);
  line2->addWidget(view.progressClock);
  view.progressTimeLeft = makeLabel("", Theme::smallFont(), Theme::textTertiary(), view.progress);
  view.progressTimeLeft->setObjectName("downloadTimeLeft");
  line2->addWidget(view.progressTimeLeft);
  block->addLayout(line2);
  view.progressBar = new ProgressBar(6, view.progress);
  block->addWidget(view.progressBar);
}

void TranscriptionModelSection::sampleRate() {
  if (downloader_.isDownloading.get()) rate_.sample(main_.clock().monotonicNow(), downloader_.downloadedBytes.get());
}

void TranscriptionModelSection::render() {
  const TranscriptionModel current = service_.currentModel();
  const std::optional<std::string> refusal = modelStartRefusal(work());
  for (size_t i = 0; i < rows_.size(); ++i) renderRow(i, refusal, current);
}

SpeechModelWork TranscriptionModelSection::work() const {
  SpeechModelWork work;
  const auto whisper = downloader_.isDownloading.get() ? downloader_.currentModel.get() : std::nullopt;
  const auto* parakeet = service_.parakeetDownload();
  if (whisper) work.downloading = transcriptionModelOf(*whisper);
  else if (parakeet && parakeet->get().isBusy()) work.downloading = TranscriptionModel::parakeet;
  work.loading = service_.isLoading().get() || service_.switchingTo().get().has_value() ||
                 (downloader_.isDownloading.get() && !whisper);
  return work;
}

void TranscriptionModelSection::renderRow(size_t index, const std::optional<std::string>& refusal,
                                          TranscriptionModel current) {
  const bool busy = refusal.has_value();
  using Action = settings_text::ModelRowAction;
  const TranscriptionModel model = kRowModels[index];
  RowView& view = rows_[index];
  const bool isCurrent = model == current;
  const bool downloaded = service_.isModelDownloaded(model);
  const bool switching = service_.switchingTo().get() == model;
  const auto whisper = whisperModelOf(model);
  const auto* parakeet = whisper ? nullptr : service_.parakeetDownload();
  const ModelPipelineProgress pipeline = parakeet ? parakeet->get() : ModelPipelineProgress{};
  bool downloadingIt = false;
  std::optional<ModelDownloadService::PartialProgress> saved;
  std::optional<std::string> failure = failures_[index];
  if (whisper) {
    downloadingIt = downloader_.isDownloading.get() && downloader_.currentModel.get() == whisper;
    if (!downloadingIt && !downloaded) saved = downloader_.partialProgress(*whisper);
    // A download of it that failed elsewhere (the start-up's) says why here too.
    const auto& error = downloader_.error.get();
    if (!failure && error && !downloader_.isDownloading.get() && downloader_.currentModel.get() == whisper &&
        error->find("paused") == std::string::npos)
      failure = *error;
  } else {
    downloadingIt = pipeline.stage == ModelPipelineStage::downloading;
    if (!pipeline.isBusy() && !downloaded)
      if (auto part = service_.parakeetSavedPart())
        saved = ModelDownloadService::PartialProgress{
            part->bytesOnDisk, part->totalBytes,
            static_cast<int>(static_cast<double>(part->bytesOnDisk) / static_cast<double>(part->totalBytes) * 100)};
    if (!failure && pipeline.stage == ModelPipelineStage::failed) failure = pipeline.error;
  }
  if (downloadingIt || switching || downloaded) failure.reset();
  // A conversion cannot be paused: the row waits for it.
  const Action action =
      pipeline.stage == ModelPipelineStage::converting
          ? Action::none
          : settings_text::modelRowAction(downloaded, downloadingIt, saved.has_value(), failure.has_value());

  // What each control will be; the focus leaves one that goes away for its
  // row first, so Qt does not hand it to the next field down the page.
  const bool buttonEnabled = !busy && downloaded;
  const bool actionShown = action != Action::none;
  const bool actionEnabled = action == Action::pause || !busy;
  const bool cancelShown = action == Action::pause || action == Action::resume;
  QWidget* focused = QApplication::focusWidget();
  const bool focusHere = within(view.row, focused);
  const bool focusLeaves = focusHere && ((focused == view.button && !buttonEnabled) ||
                                         (focused == view.action && (!actionShown || !actionEnabled)) ||
                                         (focused == view.cancel && (!cancelShown || !actionEnabled)));
  if (focusLeaves) view.row->setFocus(Qt::OtherFocusReason);

  view.icon->setSymbol(view.icon->symbol(), isCurrent ? Theme::accent() : Theme::textTertiary());
  QFont font = Theme::bodyFont().font();
  font.setWeight(isCurrent ? QFont::DemiBold : QFont::Normal);
  view.name->setFont(font);
  view.button->setEnabled(buttonEnabled);
  const auto* setAside = service_.setAsideModel();
  const bool damaged = setAside && setAside->get() && whisper == *setAside->get();
  view.notice->setVisible(damaged);
  if (damaged) view.notice->setText(qs(settings_text::setAsideNotice(action)));
  // A control that does nothing now says why.
  const std::string wait = refusal.value_or("");
  const std::string rowReason =
      buttonEnabled ? std::string() : !downloaded ? std::string(settings_text::kModelNotDownloaded) : wait;
  view.button->setToolTip(qs(rowReason));
  view.button->setAccessibleDescription(damaged ? qs(settings_text::setAsideNotice(action)) : qs(rowReason));
  const auto indicator = settings_text::modelIndicator(isCurrent, service_.isLoading().get(),
                                                       service_.isLoaded().get(), downloaded, switching);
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

  if (action != view.shownAction && actionShown) {
    const auto look = actionLook(action);
    view.action->setText(qs(settings_text::modelRowActionLabel(action)));
    view.action->setColors(look.text, look.fill);
    view.action->setAccessibleName(
        qs(settings_text::modelRowActionLabel(action) + " " + settings_text::modelRow(model).name));
  }
  view.shownAction = action;
  view.action->setEnabled(actionEnabled);
  view.action->setVisible(actionShown);
  view.action->setToolTip(actionEnabled ? QString() : qs(wait));
  view.action->setAccessibleDescription(view.action->toolTip());
  view.cancel->setEnabled(actionEnabled);
  view.cancel->setToolTip(view.action->toolTip());
  view.cancel->setVisible(cancelShown);

  const std::string name(displayName(model));
  const bool ownProgress = (whisper && downloadingIt) || saved.has_value();
  view.progress->setVisible(ownProgress);
  if (whisper && downloadingIt) {
    view.progressTitle->setText(qs("Downloading " + name));
    view.progressPercent->setText(qs(settings_text::percent(downloader_.progress.get())));
    view.progressSize->setText(qs(downloader_.sizeString()));
    const std::string left = rateAndTimeLeft(rate_, downloader_.downloadedBytes.get(), downloader_.totalBytes.get());
    view.progressTimeLeft->setText(qs(left));
    view.progressClock->setVisible(!left.empty());
    view.progressTimeLeft->setVisible(!left.empty());
    view.progressBar->setProgress(downloader_.progress.get());
  } else if (saved) {
    const double fraction = static_cast<double>(saved->bytesOnDisk) / static_cast<double>(saved->expectedSize);
    view.progressTitle->setText(qs(name + " paused"));
    view.progressPercent->setText(qs(settings_text::percent(fraction)));
    view.progressSize->setText(qs(ModelDownloadService::savedString(*saved)));
    view.progressClock->hide();
    view.progressTimeLeft->hide();
    view.progressBar->setProgress(fraction);
  }

  std::optional<TranscriptionModel> inUse;
  if (service_.isLoaded().get() && current != model) inUse = current;
  view.failure->setVisible(failure.has_value());
  if (failure) view.failure->setText(qs(settings_text::switchFailedText(*failure, inUse)));

  // The focus parked on the row goes on to what the row offers now.
  if (focusHere && view.row->hasFocus()) {
    if (canFocus(view.action)) view.action->setFocus(Qt::OtherFocusReason);
    else if (canFocus(view.button)) view.button->setFocus(Qt::OtherFocusReason);
  }
}

void TranscriptionModelSection::choose(size_t index) {
  failures_[index].reset();
  render();
  std::weak_ptr<TranscriptionModelSection*> weak = alive_;
  TranscriptionModelControls* service = &service_;
  const TranscriptionModel model = kRowModels[index];
  spawn(main_, [](TranscriptionModelControls* service, TranscriptionModel model,
                  std::weak_ptr<TranscriptionModelSection*> weak, size_t index) -> Task<void> {
    Status status = co_await service->switchModel(model);
    if (status.ok()) co_return;
    log(LogLevel::ERROR, LogCategory::Whisper, "Failed to switch model: " + status.error().message);
    auto alive = weak.lock();
    // A download the user paused or cancelled is no failure to report.
    if (!alive || status.error().code == kChunkErrorPaused) co_return;
    TranscriptionModelSection* section = *alive;
    section->failures_[index] = status.error().message;
    section->render();
  }(service, model, weak, index));
}

void TranscriptionModelSection::act(size_t index) {
  const RowView& view = rows_[index];
  switch (view.shownAction) {
    case settings_text::ModelRowAction::pause:
      if (whisperModelOf(kRowModels[index])) downloader_.cancelDownload();
      else service_.pauseParakeetDownload();
      break;
    // The switch downloads the missing file (from what a stopped download
    // saved, when any), then loads the model and makes it current.
    case settings_text::ModelRowAction::download:
    case settings_text::ModelRowAction::tryAgain:
    case settings_text::ModelRowAction::resume: choose(index); break;
    case settings_text::ModelRowAction::none: break;
  }
}

void TranscriptionModelSection::discard(size_t index) {
  const auto whisper = whisperModelOf(kRowModels[index]);
  if (!whisper) service_.discardParakeetDownload();
  else if (downloader_.isDownloading.get() && downloader_.currentModel.get() == whisper) downloader_.discardDownload();
  else downloader_.discardSavedDownload(*whisper);
  failures_[index].reset();
  // The files changed on disk, which nothing publishes.
  render();
}

}  // namespace voxlet
