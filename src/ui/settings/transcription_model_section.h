#pragma once
// The transcription model list of the settings page: one row per model with
// its name, size, description and status (current, loading, loaded, file
// missing). Whisper Medium, which the main window's download card offers,
// has its row too, so a Medium fetched there can be seen and chosen here.
//
// Choosing a row switches the transcription service to that model; the
// model in use keeps transcribing until the chosen one has loaded. A model
// whose file is missing (Parakeet's included) is not chosen by its row: a
// download of gigabytes starts only from the row's own Download button (a
// stray Return while tabbing must not start one). The download's progress
// (with the time left), Pause and Cancel show in that row; a stopped
// download offers Resume and Cancel, which deletes what it saved. A switch
// that fails says why in its row, and which model is still in use. Every
// other control is disabled while a download, a load or a switch is under
// way, and the keyboard focus stays in its row while buttons come and go. A
// control that does nothing now says why in its tooltip and accessible
// description (a click on a row shows it at once): a model not downloaded
// yet, or the download or load to wait for.
//
// GUI thread only; borrows the services, which outlive it.

#include <QAbstractButton>
#include <QLabel>
#include <QWidget>
#include <array>
#include <memory>
#include <optional>
#include <string>

#include "app/speech_model_work.h"
#include "models/model_download_service.h"
#include "platform/async/executor.h"
#include "ui/download_texts.h"
#include "ui/settings/model_pipeline_view.h"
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
    // Download, Pause or Resume; Cancel beside Pause and Resume.
    SettingsPillButton* action = nullptr;
    SettingsPillButton* cancel = nullptr;
    settings_text::ModelRowAction shownAction = settings_text::ModelRowAction::none;
    QWidget* progress = nullptr;
    QLabel* progressTitle = nullptr;
    QLabel* progressPercent = nullptr;
    QLabel* progressSize = nullptr;
    QWidget* progressClock = nullptr;
    QLabel* progressTimeLeft = nullptr;  // "12.3 MB/s · 3 min left"
    ProgressBar* progressBar = nullptr;
    ModelPipelineView* pipeline = nullptr;  // Parakeet's download and conversion
    QLabel* failure = nullptr;              // why the last switch to it failed
  };
  // Parakeet, Whisper Turbo, Whisper Large, Whisper Medium.
  static constexpr std::array<TranscriptionModel, 4> kRowModels = {
      TranscriptionModel::parakeet, TranscriptionModel::whisperLargeV3Turbo, TranscriptionModel::whisperLargeV3,
      TranscriptionModel::whisperMedium};
  const std::array<RowView, 4>& rows() const { return rows_; }

 private:
  void buildProgress(RowView& view);
  void render();
  // `refusal`: why no other model may start now (the shared rule), or none.
  void renderRow(size_t index, const std::optional<std::string>& refusal, TranscriptionModel current);
  void choose(size_t index);
  void act(size_t index);
  void discard(size_t index);
  void sampleRate();
  // What the models' downloads and loads are doing, for the shared rule.
  SpeechModelWork work() const;

  MainExecutor& main_;
  TranscriptionModelControls& service_;
  ModelDownloadService& downloader_;
  std::array<RowView, 4> rows_{};
  // The error of each row's last switch started here, until the next one.
  std::array<std::optional<std::string>, 4> failures_{};
  DownloadRateEstimator rate_;
  // Parakeet's progress while it runs; its failure shows in the row's own line.
  Published<ModelPipelineProgress> parakeetRunning_;
  SubscriptionBag subscriptions_;
  // Ended with the section: a switch that outlives it reports to nobody.
  std::shared_ptr<TranscriptionModelSection*> alive_ = std::make_shared<TranscriptionModelSection*>(this);
};

}  // namespace voxlet
