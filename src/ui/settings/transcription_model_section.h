#pragma once
// The transcription model list of the settings page: one row per model with
// its name, size, description and status (current, loading, loaded, file
// missing). Whisper Medium, which the main window's download card offers,
// has its row too, so a Medium fetched there can be seen and chosen here. Choosing a row switches the transcription service to that model,
// downloading a missing Whisper file through the shared downloader; every row
// is disabled while that downloader or a load is busy, and the downloader's
// progress shows under the list. A failed switch is only logged.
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
    QAbstractButton* button = nullptr;
    SettingsSymbolView* icon = nullptr;
    QLabel* name = nullptr;
    QLabel* notice = nullptr;  // the set-aside sentence
    QWidget* indicatorHolder = nullptr;
    settings_text::ModelIndicator indicator = settings_text::ModelIndicator::none;
  };
  // Parakeet, Whisper Turbo, Whisper Large, Whisper Medium.
  static constexpr std::array<TranscriptionModel, 4> kRowModels = {
      TranscriptionModel::parakeet, TranscriptionModel::whisperLargeV3Turbo, TranscriptionModel::whisperLargeV3,
      TranscriptionModel::whisperMedium};
  const std::array<RowView, 4>& rows() const { return rows_; }
  QWidget* progressBlock() const { return progress_; }

 private:
  void render();
  void choose(TranscriptionModel model);

  MainExecutor& main_;
  TranscriptionModelControls& service_;
  ModelDownloadService& downloader_;
  std::array<RowView, 4> rows_{};
  QWidget* progress_ = nullptr;
  QLabel* progressTitle_ = nullptr;
  QLabel* progressPercent_ = nullptr;
  QLabel* progressSize_ = nullptr;
  QLabel* progressElapsed_ = nullptr;
  ProgressBar* progressBar_ = nullptr;
  SubscriptionBag subscriptions_;
};

}  // namespace voxlet
