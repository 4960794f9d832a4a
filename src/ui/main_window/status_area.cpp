#include "ui/main_window/status_area.h"

#include "app/record_key_reach.h"
#include "ui/main_window/card_pieces.h"
#include "ui/main_window/main_window_rules.h"
#include "ui/main_window/model_download_view.h"
#include "ui/label_text.h"
#include "ui/notice_label.h"

namespace voxlet {

using cards::small;

StatusArea::StatusArea(MainWindowServices& services, QWidget* parent) : QWidget(parent), services_(services) {
  setObjectName("statusArea");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  trayNotice_ = small(kNoTrayIconNotice, Theme::textSecondary());
  trayNotice_->setObjectName("trayNotice");
  trayNotice_->setWordWrap(true);
  trayNotice_->setContentsMargins(24, 8, 24, 8);
  column->addWidget(trayNotice_);

  strip_ = new Panel(withOpacity(Theme::accentLight(), 0.5), 0, 0);
  strip_->setObjectName("downloadStrip");
  strip_->column()->setContentsMargins(24, 8, 24, 8);
  strip_->column()->setSpacing(4);
  auto* line = rowLayout(8);
  stripSymbol_ = new SymbolView("waveform", Theme::accent(), 10);
  stripText_ = small("", Theme::textSecondary());
  stripText_->setObjectName("stripText");
  stripPercent_ = small("", Theme::accentText(), QFont::Medium);
  stripPercent_->setObjectName("stripPercent");
  line->addWidget(stripSymbol_);
  line->addWidget(stripText_);
  line->addStretch();
  line->addWidget(stripPercent_);
  strip_->column()->addLayout(line);
  stripBar_ = new LinearBar(Theme::surfaceSecondary(), Theme::accent(), 4, 2);
  stripBar_->setAccessibleName("Model progress");
  strip_->column()->addWidget(stripBar_);
  stripProgress_ = small("", Theme::textTertiary());
  stripProgress_->setObjectName("stripProgress");
  strip_->column()->addWidget(stripProgress_);
  column->addWidget(strip_);

  auto* bar = new Panel(withOpacity(Theme::surface(), 0.8), 0, 0);
  bar->setObjectName("statusBar");
  bar->column()->setContentsMargins(24, 12, 24, 12);
  auto* row = rowLayout(4);
  dot_ = new Panel(Theme::success(), 3, 0);
  dot_->setFixedSize(6, 6);
  row->addWidget(dot_);
  // What the bar says may be a long sentence (what was left out of a
  // recording, say): it ends in an ellipsis where the window is narrow.
  const auto notice = [](const char* name) {
    auto* label = new NoticeLabel;
    label->setObjectName(name);
    label->setFont(fontOf(Theme::smallFont()));
    setLabelColor(label, Theme::textTertiary());
    return label;
  };
  shortcut_ = notice("shortcutText");
  row->addWidget(shortcut_);
  notReady_ = notice("notReadyText");
  row->addWidget(notReady_);
  row->addStretch();
  badge_ = new Panel(Theme::surfaceSecondary(), 4, 0);
  badge_->setObjectName("modelBadge");
  badge_->column()->setContentsMargins(8, 2, 8, 2);
  auto* badgeRow = rowLayout(4);
  badgeSpinner_ = new TranscribingLoader(Theme::textTertiary());
  badgeSpinner_->setFixedSize(12, 12);
  badgeText_ = small("", Theme::textTertiary());
  badgeText_->setObjectName("modelBadgeText");
  badgeRow->addWidget(badgeSpinner_);
  badgeRow->addWidget(badgeText_);
  badge_->column()->addLayout(badgeRow);
  row->addWidget(badge_);
  bar->column()->addLayout(row);
  column->addWidget(bar);

  auto redraw = [this](const auto&) { render(); };
  subscriptions_ += services_.shortcutRegistered.subscribe(redraw);
  if (services_.recordKey) subscriptions_ += services_.recordKey->subscribe(redraw);
  subscriptions_ += services_.app.state().subscribe(redraw);
  if (const auto* notice = services_.app.startNotice()) subscriptions_ += notice->subscribe(redraw);
  subscriptions_ += services_.bootstrap.state.subscribe(redraw);
  subscriptions_ += services_.bootstrap.downloadProgress.subscribe(redraw);
  subscriptions_ += services_.bootstrap.progressText.subscribe(redraw);
  subscriptions_ += services_.app.isLoaded().subscribe(redraw);
  subscriptions_ += services_.app.isLoading().subscribe(redraw);
  subscriptions_ += services_.app.wasAutoUnloaded().subscribe(redraw);
  subscriptions_ += services_.app.currentModel().subscribe(redraw);
  subscriptions_ += services_.downloader.isDownloading.subscribe(redraw);
  if (services_.parakeetPipeline) subscriptions_ += services_.parakeetPipeline->subscribe(redraw);
  if (services_.trayIconShown) subscriptions_ += services_.trayIconShown->subscribe(redraw);
  render();
}

void StatusArea::render() {
  using K = ModelBootstrapService::Kind;
  trayNotice_->setVisible(services_.trayIconShown && !services_.trayIconShown->get());
  const auto state = services_.bootstrap.state.get().kind;
  const bool downloading = isBootstrapDownloading(state);
  // The idle card shows the same download, with its controls, and so does a
  // refusal for want of the model under way.
  const RecordingState recording = services_.app.state().get();
  const bool cardShown = recording.is(RecordingState::Kind::idle) || isRefusedForWantOfModel(recording);
  strip_->setVisible(downloading && !cardShown);
  if (downloading) {
    const bool whisper = state == K::downloadingWhisper;
    stripSymbol_->setSymbol(whisper ? "waveform" : "wand.and.stars", Theme::accent());
    stripText_->setText(whisper ? "Downloading speech model..." : "Downloading AI model...");
    const double progress = services_.bootstrap.downloadProgress.get();
    stripPercent_->setText(QString::fromStdString(percentText(progress)));
    stripBar_->animateTo(progress, 300);
    const std::string& text = services_.bootstrap.progressText.get();
    stripProgress_->setVisible(!text.empty() && text != percentText(progress));
    stripProgress_->setText(QString::fromStdString(text));
  }
  const bool registered = services_.shortcutRegistered.get();
  const RecordKeyReach reach = services_.recordKeyDesktop.reach();
  const RecordKey key = services_.recordKey ? services_.recordKey->get() : RecordKey::rightSuper;
  // A key that would start a recording nothing can transcribe is no news.
  // In API-only mode the local model takes no recording: only the cloud road counts, and no model is named.
  auto& app = services_.app;
  const bool local = !app.isApiOnly();
  const bool canRecord = app.canTranscribe();
  // A start just refused says why in place of the key, as a start refused
  // for want of a model does.
  const auto* notice = app.startNotice();
  const std::optional<std::string> refused = notice ? notice->get() : std::nullopt;
  dot_->setVisible(canRecord && !refused);
  shortcut_->setVisible(canRecord && !refused);
  // Nothing to say about the key: say why, rather than leave the bar blank.
  notReady_->setVisible(!canRecord || refused);
  if (refused) {
    notReady_->setNotice(QString::fromStdString(*refused));
  } else if (!canRecord) {
    // The models as the card and Settings show them.
    const SpeechModelWork work = speechModelWork(services_);
    notReady_->setNotice(QString::fromStdString(notReadyStatusText(
        app.isApiOnly(),
        downloading || work.downloading || services_.downloader.isDownloading.get() || app.loadWaitsForDownload(),
        work.paused)));
  }
  // A key the desktop does not show us is neither working nor broken, whether
  // or not its monitor could be set up: a warning.
  dot_->setFill(reach != RecordKeyReach::everywhere ? Theme::warning()
                : registered                        ? Theme::success()
                                                    : Theme::error());
  shortcut_->setNotice(QString::fromStdString(shortcutStatusText(registered, key, reach)));
  const auto badge = modelBadge(local && app.isLoaded().get(), local && app.isLoading().get(),
                                local && app.wasAutoUnloaded().get(), app.currentModel().get(), downloading);
  badge_->setVisible(badge.kind != ModelBadge::Kind::none);
  const bool spinning = badge.kind == ModelBadge::Kind::loading || badge.kind == ModelBadge::Kind::downloading;
  badgeSpinner_->setVisible(spinning);
  badgeText_->setText(QString::fromStdString(badge.text));
}

}  // namespace voxlet
