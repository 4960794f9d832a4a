#pragma once
// The real services behind the model list of the settings page: the
// application state's transcription service, switched through the shared
// Whisper downloader, and Parakeet's download service. Main thread only;
// borrows the services, which outlive it.

#include "models/model_download_service.h"
#include "models/parakeet_download_service.h"
#include "transcription/transcription_service.h"
#include "ui/settings/settings_services.h"

namespace voxlet {

class SettingsTranscriptionModels final : public TranscriptionModelControls {
 public:
  // `parakeet` may be null: Parakeet's download is then not shown.
  SettingsTranscriptionModels(TranscriptionService& service, ModelDownloadService& sharedDownloader,
                              ParakeetDownloadService* parakeet = nullptr);
  const Published<TranscriptionModel>& currentModel() const override { return service_.currentModel; }
  const Published<bool>& isLoaded() const override { return service_.isLoaded; }
  const Published<bool>& isLoading() const override { return service_.isLoading; }
  const Published<std::optional<TranscriptionModel>>& switchingTo() const override { return service_.switchingTo; }
  bool isModelDownloaded(TranscriptionModel model) const override { return service_.isModelDownloaded(model); }
  Task<Status> switchModel(TranscriptionModel model) override;
  const Published<std::optional<WhisperModel>>* setAsideModel() const override { return &service_.setAsideModel; }

  const Published<ModelPipelineProgress>* parakeetDownload() const override {
    return parakeet_ ? &parakeet_->pipelineProgress() : nullptr;
  }
  void pauseParakeetDownload() override {
    if (parakeet_) parakeet_->cancelDownload();
  }
  void discardParakeetDownload() override {
    if (parakeet_) parakeet_->discardDownload();
  }
  std::optional<ModelPipeline::SavedPart> parakeetSavedPart() const override {
    return parakeet_ ? parakeet_->savedPart() : std::nullopt;
  }

 private:
  class Downloader final : public WhisperModelDownloader {
   public:
    explicit Downloader(ModelDownloadService& service) : service_(service) {}
    Task<Status> download(WhisperModel model) override;

   private:
    ModelDownloadService& service_;
  };
  TranscriptionService& service_;
  ParakeetDownloadService* parakeet_;
  Downloader downloader_;
};

}  // namespace voxlet
