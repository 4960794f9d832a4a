#pragma once
// The transcription model list of the settings page: one row per model with
// its name, size, description and status (current, loading, loaded, file
// missing). Whisper Medium, which the main window's download card offers,
// has its row too, so a Medium fetched there can be seen and chosen here.
//
// Choosing a row switches the transcription service to that model. A Whisper
// model whose file is missing is not chosen by its row: a download of a few
// gigabytes starts only from the row's own Download button (a stray Return
// while tabbing must not start one). The download's progress, Pause and
// Cancel show in that row; a paused download offers Resume there. Every
// other control is disabled while the shared downloader or a load is busy,
// and the keyboard focus stays in its row while buttons come and go. A
// failed switch is only logged.
//
// GUI thread only; borrows the services, which outlive it.

#include <QAbstractButton>
#include <QLabel>
#include <QWidget>
#include <array>

#include "models/model_download_service.h"
#include "platform/async/executor.h"
#include "ui/settings/settings_services.h"
#include "ui/settings/settings_text.h"
#include "ui/settings/settings_widgets.h"

namespace voxlet {

class TranscriptionModelSection final : public QWidget {
 public:
  TranscriptionModelSection(MainExecutor& main, TranscriptionModelControls& service, ModelDownloadService& downloader,
                            QWidget* parent = nullptr);

  struct RowView {
    QWidget* row = nullptr;  // the whole row: its button, its download controls and progress
    QAbstractButton* button = nullptr;
    SettingsSymbolView* icon = nullptr;
    QLabel* name = nullptr;
    QLabel* notice = nullptr;  // the set-aside sentence
    QWidget* indicatorHolder = nullptr;
    settings_text::ModelIndicator indicator = settings_text::ModelIndicator::none;
    // Download, Pause or Resume; Cancel while it downloads. Whisper rows only.
    SettingsPillButton* action = nullptr;
    SettingsPillButton* cancel = nullptr;
    settings_text::ModelRowAction shownAction = settings_text::ModelRowAction::none;
    QWidget* progress = nullptr;
    QLabel* progressTitle = nullptr;
    QLabel* progressPercent = nullptr;
    QLabel* progressSize = nullptr;
    QWidget* progressClock = nullptr;
    QLabel* progressElapsed = nullptr;
    ProgressBar* progressBar = nullptr;
  };
  // Parakeet, Whisper Turbo, Whisper Large, Whisper Medium.
  static constexpr std::array<TranscriptionModel, 4> kRowModels = {
      TranscriptionModel::parakeet, TranscriptionModel::whisperLargeV3Turbo, TranscriptionModel::whisperLargeV3,
      TranscriptionModel::whisperMedium};
  const std::array<RowView, 4>& rows() const { return rows_; }

 private:
  void buildProgress(RowView& view);
  void render();
  void renderRow(size_t index, bool busy, TranscriptionModel current);
  void choose(TranscriptionModel model);
  void act(size_t index);

  MainExecutor& main_;
  TranscriptionModelControls& service_;
  ModelDownloadService& downloader_;
  std::array<RowView, 4> rows_{};
  SubscriptionBag subscriptions_;
};

}  // namespace voxlet
