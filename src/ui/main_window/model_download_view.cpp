#include "ui/main_window/model_download_view.h"

#include <QPointer>

#include "models/model_layout.h"
#include "ui/main_window/card_pieces.h"
#include "ui/settings/model_pipeline_view.h"

namespace voxlet {

using cards::small;
using cards::caption;
using cards::title;
using cards::downloadPill;

bool hasChunkFiles(const std::filesystem::path& folder, WhisperModel model) {
  std::error_code ec;
  for (int i = 0; i < ModelDownloadService::numberOfChunks; ++i)
    if (std::filesystem::exists(model_layout::chunkFile(folder / std::string(rawValue(model)), i), ec)) return true;
  return false;
}

std::optional<ModelPipeline::SavedPart> pausedParakeet(const MainWindowServices& services) {
  if (!services.parakeetPipeline || !services.parakeetSavedPart || services.parakeetPipeline->get().isBusy() ||
      services.app.isModelDownloaded(TranscriptionModel::parakeet))
    return std::nullopt;
  return services.parakeetSavedPart();
}

SpeechModelWork speechModelWork(const MainWindowServices& services) {
  SpeechModelWork work;
  const auto& d = services.downloader;
  const auto whisper = d.isDownloading.get() ? d.currentModel.get() : std::nullopt;
  if (whisper) work.downloading = transcriptionModelOf(*whisper);
  else if (services.parakeetPipeline && services.parakeetPipeline->get().isBusy())
    work.downloading = TranscriptionModel::parakeet;
  // Files on disk: read only while nothing downloads.
  if (!d.isDownloading.get() && !work.downloading) {
    for (const auto& row : downloadRows())
      if (d.partialProgress(row.model)) work.paused = true;
    if (!work.paused) work.paused = pausedParakeet(services).has_value();
  }
  work.loading = services.app.isLoading().get() || (d.isDownloading.get() && !whisper);
  return work;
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
  if (services_.parakeetPipeline && showParakeet) buildParakeet();
  for (const auto& spec : downloadRows()) buildRow(spec);
  if (openSettings) {
    // An address already set is no step left to take.
    const char* way = services_.app.cloudAddressSet() ? kUseCloudSetText : kUseCloudText;
    auto* cloud = new PillButton(way, PillStyle{"cloud", 12, fontOf(Theme::captionFont(), QFont::Medium),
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
  subscriptions_ += services_.app.isLoading().subscribe(redraw);
  subscriptions_ += d.downloadedBytes.subscribe([this](const int64_t&) {
    sampleRate();
    render();
  });
  render();
}

ModelDownloadView::~ModelDownloadView() = default;

void ModelDownloadView::buildParakeet() {
  auto* parakeet = new ModelPipelineView("Parakeet", *services_.parakeetPipeline);
  parakeet->setObjectName("parakeetPipeline");
  column()->addWidget(parakeet);
  // Stopped: what is kept, as a paused Whisper row shows it.
  parakeetSaved_ = new QWidget;
  parakeetSaved_->setObjectName("parakeetSaved");
  auto* saved = new QVBoxLayout(parakeetSaved_);
  saved->setContentsMargins(0, 0, 0, 0);
  saved->setSpacing(4);
  saved->addWidget(small("Parakeet paused", Theme::textSecondary()), 0, Qt::AlignHCenter);
  parakeetSavedBar_ = new LinearBar(Theme::surface(), Theme::warning(), 6, 3);
  parakeetSavedBar_->setAccessibleName("Parakeet downloaded so far");
  saved->addWidget(parakeetSavedBar_);
  parakeetSavedText_ = small("", Theme::warningText());
  parakeetSavedText_->setObjectName("parakeetSavedText");
  saved->addWidget(parakeetSavedText_, 0, Qt::AlignHCenter);
  column()->addWidget(parakeetSaved_);

  parakeetControls_ = new QWidget;
  parakeetControls_->setObjectName("parakeetControls");
  auto* controls = new QHBoxLayout(parakeetControls_);
  controls->setContentsMargins(0, 0, 0, 0);
  controls->setSpacing(8);
  controls->addStretch();
  parakeetPause_ = new PillButton("Pause", downloadButtonStyle(DownloadRowDisplay::Button::pause));
  parakeetPause_->setObjectName("parakeetPause");
  connect(parakeetPause_, &QAbstractButton::clicked, this, [this] {
    if (services_.pauseParakeet) services_.pauseParakeet();
  });
  controls->addWidget(parakeetPause_);
  parakeetResume_ = new PillButton("Resume", downloadButtonStyle(DownloadRowDisplay::Button::resume));
  parakeetResume_->setObjectName("parakeetResume");
  parakeetResume_->setAccessibleName("Resume Parakeet");
  connect(parakeetResume_, &QAbstractButton::clicked, this, [this] {
    if (services_.resumeParakeet) services_.resumeParakeet();
  });
  controls->addWidget(parakeetResume_);
  parakeetCancel_ = new PillButton("Cancel", downloadPill(Theme::textSecondary(), Theme::surfaceSecondary()));
  parakeetCancel_->setObjectName("parakeetCancel");
  parakeetCancel_->setAccessibleName("Cancel download of Parakeet");
  connect(parakeetCancel_, &QAbstractButton::clicked, this, [this] {
    if (services_.cancelParakeet) services_.cancelParakeet();
    // What a paused download saved is gone from the disk, which nothing publishes.
    render();
  });
  controls->addWidget(parakeetCancel_);
  controls->addStretch();
  column()->addWidget(parakeetControls_);
  subscriptions_ += services_.parakeetPipeline->subscribe([this](const ModelPipelineProgress&) { render(); });
}

void ModelDownloadView::renderParakeet() {
  if (!parakeetControls_) return;
  // Only a download can be stopped; the conversion runs to its end.
  const bool downloading = services_.parakeetPipeline->get().stage == ModelPipelineStage::downloading;
  const auto saved = pausedParakeet(services_);
  const auto refusal = modelStartRefusal(speechModelWork(services_));
  parakeetSaved_->setVisible(saved.has_value());
  if (saved) {
    const double fraction = static_cast<double>(saved->bytesOnDisk) / static_cast<double>(saved->totalBytes);
    parakeetSavedBar_->setValue(fraction);
    parakeetSavedText_->setText(QString::fromStdString(ModelDownloadService::savedString(
        {saved->bytesOnDisk, saved->totalBytes, static_cast<int>(fraction * 100)})));
  }
  const bool pause = downloading && services_.pauseParakeet;
  const bool resume = saved && services_.resumeParakeet;
  const bool cancel = (downloading || saved) && services_.cancelParakeet;
  parakeetPause_->setVisible(pause);
  parakeetResume_->setVisible(resume);
  parakeetCancel_->setVisible(cancel);
  parakeetControls_->setVisible(pause || resume || cancel);
  // Paused, it waits for another model's download or load, as Settings' row does.
  const bool waits = !downloading && refusal.has_value();
  const QString why = waits ? QString::fromStdString(*refusal) : QString();
  parakeetResume_->restyle("Resume", downloadButtonStyle(waits ? DownloadRowDisplay::Button::trying
                                                               : DownloadRowDisplay::Button::resume));
  for (PillButton* button : {parakeetResume_, parakeetCancel_}) {
    button->setEnabled(!waits);
    button->setToolTip(why);
    button->setAccessibleDescription(why);
  }
}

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
    // The accent's light wash: a stronger one would not let its text read on the row's grey.
    auto* badge = new Panel(Theme::accentLight(), 4, 0);
    badge->column()->setContentsMargins(6, 2, 6, 2);
    badge->column()->addWidget(small("Recommended", Theme::accentText()));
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
  row->percent = small("", Theme::accentText());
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
  row->savedText = small("", Theme::warningText());
  row->savedText->setObjectName("savedText");
  saved->addWidget(row->savedText, 0, Qt::AlignHCenter);
  panel->column()->addWidget(row->savedBlock);

  row->errorLine = small("", Theme::errorText());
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

PillStyle downloadButtonStyle(DownloadRowDisplay::Button button) {
  switch (button) {
    case DownloadRowDisplay::Button::pause:
      return downloadPill(Theme::warningText(), withOpacity(Theme::warning(), 0.15));
    case DownloadRowDisplay::Button::resume: return downloadPill(Theme::textOnAccent(), Theme::warning(), QFont::Medium);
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
    case DownloadRowDisplay::Button::tryAgain: text = kTryAgainDownloadText; break;
  }
  // A button that waits for another model looks as inert as it is.
  row.button->restyle(text, downloadButtonStyle(row.waits ? DownloadRowDisplay::Button::trying : button));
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
  // One model at a time, by the rule Settings follows, and with its words.
  const auto refusal = modelStartRefusal(speechModelWork(services_));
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
    const bool waits = refusal && display.button != DownloadRowDisplay::Button::pause &&
                       display.button != DownloadRowDisplay::Button::trying;
    if (display.button != row->shownButton || waits != row->waits) {
      row->waits = waits;
      setButton(*row, display.button);
    }
    row->button->setEnabled(!waits);
    row->button->setToolTip(waits ? QString::fromStdString(*refusal) : QString());
    row->button->setAccessibleDescription(row->button->toolTip());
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
  renderParakeet();
}

}  // namespace voxlet
