#pragma once
// The real application state as the main window reads it. Main thread only;
// borrows the state, which outlives the adapter.

#include <memory>

#include "app/app_state.h"
#include "ui/main_window/main_window_model.h"
#include "ui/settings/system_audio_transcription_view.h"

namespace voxlet {

// The real application state behind MainWindowState.
class AppStateWindowModel final : public MainWindowState {
 public:
  AppStateWindowModel(AppState& state, MainExecutor& main) : state_(state), main_(main) {
    // The service is created on first use of system audio and kept from then on.
    adoptSystemAudio();
    systemAudioFeed_ = state_.isSystemAudioReady.subscribe([this](bool) { adoptSystemAudio(); });
  }

  const Published<RecordingState>& state() const override { return state_.state; }
  const Published<double>& recordingDuration() const override { return state_.recordingDuration; }
  Published<std::string>& transcribedText() override { return state_.transcribedText; }
  const Published<std::string>& originalTranscription() const override { return state_.originalTranscription; }
  const Published<double>& transcriptionTime() const override { return state_.transcriptionTime; }
  const Published<TranscriptionEngine>& transcriptionEngine() const override { return state_.transcriptionEngine; }
  const Published<std::string>& detectedContext() const override { return state_.detectedContext; }
  const Published<std::string>& appleSpeechText() const override { return state_.appleSpeechText; }
  const Published<double>& appleSpeechTime() const override { return state_.appleSpeechTime; }
  const Published<float>& peakLevel() const override { return state_.audioRecorder().peakLevel; }
  const Published<SystemAudioTranscription*>& systemAudioService() const override { return systemAudio_; }
  const Published<DeliveryOutcome>* deliveryOutcome() const override { return &state_.deliveryOutcome(); }
  const Published<HistoryKept>* deliveryKeptInHistory() const override { return &state_.deliveryKeptInHistory(); }
  const Published<std::optional<std::string>>* startNotice() const override { return &state_.startNotice; }
  const Published<std::optional<std::string>>* modelWait() const override { return &state_.modelWait; }
  const Published<bool>* microphoneWaiting() const override { return &state_.audioRecorder().isWaitingForInput; }
  bool lastTranscriptionWasBlank() const override { return state_.lastTranscriptionWasBlank(); }

  const Published<bool>& isLoaded() const override { return service().isLoaded; }
  const Published<bool>& isLoading() const override { return service().isLoading; }
  const Published<bool>& wasAutoUnloaded() const override { return service().wasAutoUnloaded; }
  const Published<TranscriptionModel>& currentModel() const override { return service().currentModel; }
  bool isModelDownloaded(TranscriptionModel model) const override { return service().isModelDownloaded(model); }
  TranscriptionModel chosenModel() const override { return service().chosenModel(); }
  std::optional<WhisperModel> setAsideModel() const override { return service().setAsideModel.get(); }

  bool cloudAvailable() const override { return state_.cloudAvailable(); }
  bool cloudAddressSet() const override { return state_.cloudAddressSet(); }
  bool isApiOnly() const override { return state_.processingMode() == ProcessingMode::apiOnly; }

  void startRecording() override { state_.startRecording(); }
  void stopRecording() override { state_.stopRecording(); }
  void reset() override { state_.reset(); }
  void downloadModel(WhisperModel model) override { spawn(main_, state_.downloadModel(model)); }

 private:
  TranscriptionService& service() const { return state_.transcriptionService(); }
  void adoptSystemAudio() {
    if (systemAudioAdapter_ || !state_.systemAudioService()) return;
    systemAudioAdapter_ = std::make_unique<SystemAudioServiceAdapter>(*state_.systemAudioService());
    systemAudio_ = systemAudioAdapter_.get();
  }

  AppState& state_;
  MainExecutor& main_;
  std::unique_ptr<SystemAudioServiceAdapter> systemAudioAdapter_;
  Published<SystemAudioTranscription*> systemAudio_{nullptr};
  Subscription systemAudioFeed_;
};

}  // namespace voxlet
