#pragma once
// The application state as the main window sees it, played by a test or a
// benchmark: every value is assigned from outside, and the window's commands
// are counted. Header-only (the support library links no toolkit); main
// thread only.

#include <string>
#include <vector>

#include "ui/main_window/main_window_model.h"

namespace voxlet::testing {

class ScriptedWindowState final : public MainWindowState {
 public:
  const Published<RecordingState>& state() const override { return stateValue; }
  const Published<double>& recordingDuration() const override { return duration; }
  Published<std::string>& transcribedText() override { return text; }
  const Published<std::string>& originalTranscription() const override { return original; }
  const Published<double>& transcriptionTime() const override { return time; }
  const Published<TranscriptionEngine>& transcriptionEngine() const override { return engine; }
  const Published<std::string>& detectedContext() const override { return context; }
  const Published<std::string>& appleSpeechText() const override { return appleText; }
  const Published<double>& appleSpeechTime() const override { return appleTime; }
  const Published<float>& peakLevel() const override { return level; }
  const Published<SystemAudioTranscription*>& systemAudioService() const override { return systemAudio; }
  const Published<DeliveryOutcome>* deliveryOutcome() const override { return &delivered; }
  const Published<std::optional<std::string>>* startNotice() const override { return &notice; }
  const Published<std::optional<std::string>>* modelWait() const override { return &wait; }
  const Published<bool>* microphoneWaiting() const override { return &micWaiting; }
  bool lastTranscriptionWasBlank() const override { return blank; }
  const Published<bool>& isLoaded() const override { return loaded; }
  const Published<bool>& isLoading() const override { return loading; }
  const Published<bool>& wasAutoUnloaded() const override { return unloaded; }
  const Published<TranscriptionModel>& currentModel() const override { return model; }
  bool isModelDownloaded(TranscriptionModel m) const override {
    return m == TranscriptionModel::parakeet ? parakeetOnDisk : downloaded;
  }
  TranscriptionModel chosenModel() const override { return chosen.value_or(model.get()); }
  std::optional<WhisperModel> setAsideModel() const override { return setAside; }
  bool cloudAvailable() const override { return cloud; }
  bool cloudAddressSet() const override { return cloud || cloudSet; }
  bool isApiOnly() const override { return apiOnly; }
  void startRecording() override { ++starts; }
  void stopRecording() override { ++stops; }
  void reset() override {
    ++resets;
    stateValue = RecordingState::idle();
    text = "";
    appleText = "";
  }
  void downloadModel(WhisperModel m) override { downloads.push_back(m); }

  Published<RecordingState> stateValue;
  Published<double> duration{0};
  Published<std::string> text, original, context, appleText;
  Published<double> time{0}, appleTime{0};
  Published<TranscriptionEngine> engine{TranscriptionEngine::whisper};
  Published<float> level{0};
  Published<SystemAudioTranscription*> systemAudio{nullptr};
  Published<DeliveryOutcome> delivered{DeliveryOutcome::copied};
  Published<std::optional<std::string>> notice;
  Published<std::optional<std::string>> wait;  // the wait for the model's load
  Published<bool> micWaiting{false};            // the microphone is gone and asked for again
  Published<bool> loaded{true}, loading{false}, unloaded{false};
  Published<TranscriptionModel> model{TranscriptionModel::whisperLargeV3Turbo};
  bool downloaded = true;      // the current Whisper model's file
  bool parakeetOnDisk = true;
  bool cloud = false;
  bool cloudSet = false;  // an address set that the processing mode leaves unused
  bool apiOnly = false;
  bool blank = false;  // the last "No speech detected" was a blank transcription
  std::optional<TranscriptionModel> chosen;  // none: the current model
  std::optional<WhisperModel> setAside;
  int starts = 0, stops = 0, resets = 0;
  std::vector<WhisperModel> downloads;
};

}  // namespace voxlet::testing
