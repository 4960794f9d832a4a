#pragma once
// What the main window reads and calls: the application state with its
// recorder, transcription service and system-audio service (MainWindowState), the one model
// downloader of the process, the model bootstrap's progress, the shortcut
// flag and the plugin server's connections. AppStateWindowModel
// (main_window_app_state.h) adapts the real application state; tests
// implement MainWindowState with plain values.
//
// Main thread only. Every reference is borrowed and outlives the window.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/delivery_outcome.h"
#include "app/record_key_reach.h"
#include "app/recording_state.h"
#include "core/app_settings.h"
#include "models/model_bootstrap_service.h"
#include "models/model_download_service.h"
#include "models/model_pipeline.h"
#include "platform/desktop/pasteboard.h"
#include "platform/observable.h"
#include "transcription/transcription_service.h"
#include "ui/settings/settings_services.h"

namespace voxlet {

class MainWindowState {
 public:
  virtual ~MainWindowState() = default;

  virtual const Published<RecordingState>& state() const = 0;
  virtual const Published<double>& recordingDuration() const = 0;
  virtual Published<std::string>& transcribedText() = 0;  // the result card edits it
  virtual const Published<std::string>& originalTranscription() const = 0;
  virtual const Published<double>& transcriptionTime() const = 0;
  // What transcribes the recording in processing (and transcribed the result shown).
  virtual const Published<TranscriptionEngine>& transcriptionEngine() const = 0;
  virtual const Published<std::string>& detectedContext() const = 0;
  virtual const Published<std::string>& appleSpeechText() const = 0;
  virtual const Published<double>& appleSpeechTime() const = 0;
  virtual const Published<float>& peakLevel() const = 0;
  // Null until system audio is first used.
  virtual const Published<SystemAudioTranscription*>& systemAudioService() const = 0;
  // What became of the last dictation's text; none: said as copied.
  virtual const Published<DeliveryOutcome>* deliveryOutcome() const { return nullptr; }
  // Whether History saved the last dictation; null: said as saved.
  virtual const Published<HistoryKept>* deliveryKeptInHistory() const { return nullptr; }
  // Why a start was just refused while the last recording is processed; null: never said.
  virtual const Published<std::optional<std::string>>* startNotice() const { return nullptr; }
  // While the stopped recording waits for the speech model's load, what the
  // wait says ("Loading the speech model… 8 s left"); none otherwise. Null:
  // never said.
  virtual const Published<std::optional<std::string>>* modelWait() const { return nullptr; }
  // Whether the recording's microphone is gone and asked for again; null: never said.
  virtual const Published<bool>* microphoneWaiting() const { return nullptr; }
  // The last recording's "No speech detected" came from a blank transcription
  // of speech that was heard, not from a recording without voice.
  virtual bool lastTranscriptionWasBlank() const { return false; }

  // The transcription service.
  virtual const Published<bool>& isLoaded() const = 0;
  virtual const Published<bool>& isLoading() const = 0;
  virtual const Published<bool>& wasAutoUnloaded() const = 0;
  virtual const Published<TranscriptionModel>& currentModel() const = 0;
  virtual bool isModelDownloaded(TranscriptionModel model) const = 0;
  // The model the user chose, whichever one is current meanwhile.
  virtual TranscriptionModel chosenModel() const { return currentModel().get(); }
  // The Whisper model whose damaged file was set aside, or none.
  virtual std::optional<WhisperModel> setAsideModel() const { return std::nullopt; }

  // Whether the cloud API could take a recording now (an address is set and
  // the processing mode allows it).
  virtual bool cloudAvailable() const { return false; }
  // Whether a cloud API address is set, whatever the processing mode.
  virtual bool cloudAddressSet() const { return cloudAvailable(); }
  // Whether the processing mode sends every recording to the cloud API: the
  // local model then takes no part, whatever is loaded.
  virtual bool isApiOnly() const { return false; }
  // Whether a recording could be transcribed now: by the local model (loaded,
  // loading from disk, or on disk) or by the cloud, as the processing mode
  // allows.
  bool canTranscribe() const {
    if (isApiOnly()) return cloudAvailable();
    return isLoaded().get() || (isLoading().get() && !loadWaitsForDownload()) ||
           isModelDownloaded(currentModel().get()) || cloudAvailable();
  }
  // A Parakeet load whose model is not on disk fetches it first (the
  // start-up's stand-in too): a recording waits for that download.
  bool loadWaitsForDownload() const {
    return isLoading().get() && currentModel().get() == TranscriptionModel::parakeet &&
           !isModelDownloaded(TranscriptionModel::parakeet);
  }

  virtual void startRecording() = 0;
  virtual void stopRecording() = 0;
  virtual void reset() = 0;
  // Starts the download and load of `model` and returns at once; the outcome
  // shows only through the downloader's published values.
  virtual void downloadModel(WhisperModel model) = 0;
};

// The model bootstrap's published progress.
struct BootstrapProgress {
  const Published<ModelBootstrapService::BootstrapState>& state;
  const Published<double>& downloadProgress;
  const Published<std::string>& progressText;
};

struct MainWindowServices {
  MainWindowState& app;
  ModelDownloadService& downloader;  // the application state's, the only one
  BootstrapProgress bootstrap;
  const Published<bool>& shortcutRegistered;
  Pasteboard& pasteboard;
  MainExecutor& main;
  // The plugin server; absent ones count as nothing connected.
  const Published<std::vector<std::string>>* connectedPluginNames = nullptr;
  const Published<bool>* isChromeExtensionConnected = nullptr;
  const Published<size_t>* claudeAgentCount = nullptr;
  // Parakeet's download and conversion; while it runs, is paused (or after
  // it failed for the selected Parakeet), the model download view shows it,
  // with Pause and Cancel while it downloads, Resume and Cancel while paused.
  const Published<ModelPipelineProgress>* parakeetPipeline = nullptr;
  std::function<void()> pauseParakeet = nullptr;
  std::function<void()> cancelParakeet = nullptr;  // also deletes what a paused one saved
  // Goes on from what a paused download saved, and loads Parakeet after it.
  std::function<void()> resumeParakeet = nullptr;
  // What a stopped Parakeet download saved, read from disk; none: nothing.
  std::function<std::optional<ModelPipeline::SavedPart>()> parakeetSavedPart = nullptr;
  // The record key setting the idle hint names; absent: Right Super.
  const Published<RecordKey>* recordKey = nullptr;
  // Where the desktop lets the key be read: elsewhere the idle card and the
  // status bar say so and show how to record by key.
  RecordKeyDesktop recordKeyDesktop{};
  // Set by the window while it is mapped on the screen (shown, not hidden,
  // closed or minimised), for the panels that point the user into it.
  Published<bool>* onScreen = nullptr;
  // Whether the status icon is in a tray: while it is not, the window says
  // that closing it keeps Voxlet running and how to bring it back.
  const Published<bool>* trayIconShown = nullptr;
};

}  // namespace voxlet
