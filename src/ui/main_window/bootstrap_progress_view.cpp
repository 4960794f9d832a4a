#include "ui/main_window/bootstrap_progress_view.h"

#include <QApplication>

#include "ui/main_window/card_pieces.h"
#include "ui/main_window/model_download_view.h"

namespace voxlet {

using cards::small;
using cards::caption;
using cards::title;
using cards::downloadPill;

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
  percent_ = small("", Theme::accentText(), QFont::Medium);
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
  pause_ = new PillButton("Pause", downloadButtonStyle(DownloadRowDisplay::Button::pause));
  pause_->setObjectName("bootstrapPause");
  cancel_ = new PillButton("Cancel", downloadPill(Theme::textSecondary(), Theme::surfaceSecondary()));
  cancel_->setObjectName("bootstrapCancel");
  controls->addStretch();
  controls->addWidget(pause_);
  controls->addWidget(cancel_);
  controls->addStretch();
  column()->addWidget(controls_);
  connect(pause_, &QAbstractButton::clicked, this, [this] { services_.downloader.cancelDownload(); });
  connect(cancel_, &QAbstractButton::clicked, this, [this] { services_.downloader.discardDownload(); });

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
  subscriptions_ += services_.downloader.currentModel.subscribe(redraw);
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
  // Named as the model rows name theirs.
  if (const auto model = services_.downloader.currentModel.get()) {
    const std::string name = downloadRowTitle(*model);
    pause_->setAccessibleName(QString::fromStdString("Pause " + name));
    cancel_->setAccessibleName(QString::fromStdString("Cancel download of " + name));
  }
  note_->setText(QString::fromStdString(bootstrapNote(services_.app.cloudAvailable())));
}

}  // namespace voxlet
