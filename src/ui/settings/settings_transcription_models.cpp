#include "ui/settings/settings_transcription_models.h"

namespace voxlet {

SettingsTranscriptionModels::SettingsTranscriptionModels(TranscriptionService& service,
                                                         ModelDownloadService& sharedDownloader,
                                                         ParakeetDownloadService* parakeet)
    : service_(service), parakeet_(parakeet), downloader_(sharedDownloader) {}

Task<Status> SettingsTranscriptionModels::switchModel(TranscriptionModel model) {
  auto status = co_await service_.switchModel(model, &downloader_);
  co_return status;
}

Task<Status> SettingsTranscriptionModels::Downloader::download(WhisperModel model) {
  auto status = co_await service_.download(model);
  co_return status;
}

}  // namespace voxlet
