#include "ui/settings/transcription_model_section.h"

#include <QApplication>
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
    case resume: return {Qt::white, Theme::warning()};
    case download:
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
    rowLine->addWidget(button, 1);
    auto* actionLine = new QHBoxLayout;
    actionLine->setContentsMargins(44, 0, 0, 4);
    actionLine->setSpacing(8);

    if (whisperModelOf(model)) {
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
      // Stops the download and deletes what it saved.
      connect(view.cancel, &QAbstractButton::clicked, this, [this] { downloader_.discardDownload(); });
      actionLine->addWidget(view.cancel);
      actionLine->addStretch(1);
    }
    rowColumn->addLayout(rowLine);
    // Under the row's texts, so the names keep their room in a narrow window.
    rowColumn->addLayout(actionLine);
    buildProgress(view);
    rowColumn->addWidget(view.progress);
    layout->addWidget(view.row);
    if (i + 1 < kRowModels.size()) layout->addWidget(rowDivider(this));
  }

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
  subscriptions_ += downloader_.error.subscribe(redraw);
  if (const auto* setAside = service_.setAsideModel()) subscriptions_ += setAside->subscribe(redraw);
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
  view.progressElapsed = makeLabel("", Theme::smallFont(), Theme::textTertiary(), view.progress);
  line2->addWidget(view.progressElapsed);
  block->addLayout(line2);
  view.progressBar = new ProgressBar(6, view.progress);
  block->addWidget(view.progressBar);
}

void TranscriptionModelSection::render() {
  const TranscriptionModel current = service_.currentModel();
  const bool busy = downloader_.isDownloading.get() || service_.isLoading().get();
  for (size_t i = 0; i < rows_.size(); ++i) renderRow(i, busy, current);
}

void TranscriptionModelSection::renderRow(size_t index, bool busy, TranscriptionModel current) {
  using Action = settings_text::ModelRowAction;
  const TranscriptionModel model = kRowModels[index];
  RowView& view = rows_[index];
  const bool isCurrent = model == current;
  const bool downloaded = service_.isModelDownloaded(model);
  const auto whisper = whisperModelOf(model);
  const bool downloadingIt =
      whisper && downloader_.isDownloading.get() && downloader_.currentModel.get() == whisper;
  const auto saved = whisper && !downloadingIt && !downloaded ? downloader_.partialProgress(*whisper) : std::nullopt;
  const Action action = settings_text::modelRowAction(model, downloaded, downloadingIt, saved.has_value());

  // What each control will be; the focus leaves one that goes away for its
  // row first, so Qt does not hand it to the next field down the page.
  const bool buttonEnabled = !busy && downloaded;
  const bool actionShown = action != Action::none;
  const bool actionEnabled = action == Action::pause || !busy;
  const bool cancelShown = action == Action::pause;
  QWidget* focused = QApplication::focusWidget();
  const bool focusHere = within(view.row, focused);
  const bool focusLeaves = focusHere && ((focused == view.button && !buttonEnabled) ||
                                         (focused == view.action && (!actionShown || !actionEnabled)) ||
                                         (focused == view.cancel && !cancelShown));
  if (focusLeaves) view.row->setFocus(Qt::OtherFocusReason);

  view.icon->setSymbol(view.icon->symbol(), isCurrent ? Theme::accent() : Theme::textTertiary());
  QFont font = Theme::bodyFont().font();
  font.setWeight(isCurrent ? QFont::DemiBold : QFont::Normal);
  view.name->setFont(font);
  view.button->setEnabled(buttonEnabled);
  const auto* setAside = service_.setAsideModel();
  const bool damaged = setAside && setAside->get() && whisper == *setAside->get();
  view.notice->setVisible(damaged);
  view.button->setAccessibleDescription(damaged ? qs(kSetAsideModel) : QString());
  const auto indicator = settings_text::modelIndicator(isCurrent, service_.isLoading().get(), service_.isLoaded().get(),
                                                       downloaded, model);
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

  if (view.action) {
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
    view.cancel->setVisible(cancelShown);
  }

  view.progress->setVisible(downloadingIt || saved.has_value());
  if (downloadingIt) {
    view.progressTitle->setText(qs("Downloading " + settings_text::whisperDownloadName(*whisper)));
    view.progressPercent->setText(qs(settings_text::percent(downloader_.progress.get())));
    view.progressSize->setText(qs(downloader_.sizeString()));
    view.progressElapsed->setText(qs(downloader_.elapsedTimeString()));
    view.progressClock->show();
    view.progressElapsed->show();
    view.progressBar->setProgress(downloader_.progress.get());
  } else if (saved) {
    const double fraction = static_cast<double>(saved->bytesOnDisk) / static_cast<double>(saved->expectedSize);
    view.progressTitle->setText(qs(settings_text::whisperDownloadName(*whisper) + " paused"));
    view.progressPercent->setText(qs(settings_text::percent(fraction)));
    view.progressSize->setText(qs(ModelDownloadService::savedString(*saved)));
    view.progressClock->hide();
    view.progressElapsed->hide();
    view.progressBar->setProgress(fraction);
  }

  // The focus parked on the row goes on to what the row offers now.
  if (focusHere && view.row->hasFocus()) {
    if (canFocus(view.action)) view.action->setFocus(Qt::OtherFocusReason);
    else if (canFocus(view.button)) view.button->setFocus(Qt::OtherFocusReason);
  }
}

void TranscriptionModelSection::choose(TranscriptionModel model) {
  TranscriptionModelControls* service = &service_;
  spawn(main_, [](TranscriptionModelControls* service, TranscriptionModel model) -> Task<void> {
    Status status = co_await service->switchModel(model);
    if (!status.ok()) log(LogLevel::ERROR, LogCategory::Whisper, "Failed to switch model: " + status.error().message);
  }(service, model));
}

void TranscriptionModelSection::act(size_t index) {
  const RowView& view = rows_[index];
  switch (view.shownAction) {
    case settings_text::ModelRowAction::pause: downloader_.cancelDownload(); break;
    // The switch downloads the missing file (from its saved chunks, when
    // any), then makes the model current and loads it.
    case settings_text::ModelRowAction::download:
    case settings_text::ModelRowAction::resume: choose(kRowModels[index]); break;
    case settings_text::ModelRowAction::none: break;
  }
}

}  // namespace voxlet
