#pragma once
// What the settings pages use of the services below them, as small seams:
// the composition root adapts the real services, tests hand in fakes. Every
// published value lives on the main thread, and every operation is called
// there; an operation that runs long starts its own task and reports only
// through the published values.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "models/model_pipeline.h"
#include "platform/desktop/desktop_backends.h"
#include "platform/observable.h"
#include "platform/result.h"
#include "transcription/transcription_service.h"

namespace voxlet {

// The application state's transcription service, switched through the shared
// Whisper downloader, and Parakeet's download.
class TranscriptionModelControls {
 public:
  virtual ~TranscriptionModelControls() = default;
  virtual const Published<TranscriptionModel>& currentModel() const = 0;
  virtual const Published<bool>& isLoaded() const = 0;
  virtual const Published<bool>& isLoading() const = 0;
  // The model a switch is bringing in, until the switch ends.
  virtual const Published<std::optional<TranscriptionModel>>& switchingTo() const = 0;
  virtual bool isModelDownloaded(TranscriptionModel model) const = 0;
  // Fetches the model when it is missing, loads it, and only then makes it
  // current; on a failure the model in use stays.
  virtual Task<Status> switchModel(TranscriptionModel model) = 0;
  // The Whisper model whose damaged file was set aside; none: nothing tells.
  virtual const Published<std::optional<WhisperModel>>* setAsideModel() const { return nullptr; }

  // Parakeet's download and conversion (none: not shown).
  virtual const Published<ModelPipelineProgress>* parakeetDownload() const { return nullptr; }
  virtual void pauseParakeetDownload() {}
  // Stops a running download, or deletes what a stopped one saved.
  virtual void discardParakeetDownload() {}
  // What a stopped download saved, read from disk.
  virtual std::optional<ModelPipeline::SavedPart> parakeetSavedPart() const { return std::nullopt; }
};

// The local language model.
class LanguageModelControls {
 public:
  virtual ~LanguageModelControls() = default;
  virtual const Published<bool>& isLoaded() const = 0;
  virtual const Published<bool>& isLoading() const = 0;
  virtual const Published<std::string>& loadingProgress() const = 0;
  virtual const Published<std::optional<std::string>>& error() const = 0;
  virtual const Published<std::string>& currentFileName() const = 0;
  virtual const Published<int>& currentFileIndex() const = 0;
  virtual const Published<int>& totalFiles() const = 0;
  virtual const Published<int64_t>& downloadedBytes() const = 0;
  virtual const Published<int64_t>& totalBytes() const = 0;
  virtual const Published<double>& currentFileProgress() const = 0;
  virtual const Published<double>& downloadProgress() const = 0;
  // Read afresh on every redraw (files on disk).
  virtual bool isModelDownloaded() const = 0;
  virtual Task<void> loadModel() = 0;
  virtual Task<Status> downloadModel() = 0;
};

// The cloud API's address as the settings page edits it.
class CloudApiAddress {
 public:
  virtual ~CloudApiAddress() = default;
  // The stored address when present and not empty, else the default.
  virtual std::string baseURL() const = 0;
  virtual std::string defaultBaseURL() const = 0;
  // Stores the text unchanged; an empty text brings the default back.
  virtual void setBaseURL(const std::string& url) = 0;
  // Only https addresses, or http to a loopback host, are used.
  virtual bool isAcceptedBaseURL(const std::string& url) const = 0;
};

// One input device of the sound server.
struct InputDevice {
  std::string name;         // the server's name, stored in the setting
  std::string description;  // what the user reads
  bool operator==(const InputDevice&) const = default;
};

// What the desktop grants, as the permissions section shows it. Each query
// asks the desktop afresh and may block: the page calls these on its worker,
// never on the GUI thread (one call at a time).
class DesktopPermissionChecks {
 public:
  virtual ~DesktopPermissionChecks() = default;
  // The sound server's input devices (monitors excluded) and its default
  // source; an error when the server cannot be reached.
  struct Microphones {
    std::vector<InputDevice> devices;
    std::string defaultSource;
  };
  virtual Result<Microphones> microphones() const = 0;
  // Calls `onChange` (on any thread) whenever an input device comes or goes
  // or the default source changes, until the subscription ends. None where
  // the desktop cannot tell.
  virtual Subscription watchMicrophones(std::function<void()> onChange) {
    (void)onChange;
    return {};
  }
  // The default output's monitor source, empty when it has none.
  virtual Result<std::string> defaultSinkMonitor() const = 0;
  // The accessibility bus is enabled.
  virtual bool isAccessibilityEnabled() const = 0;
  virtual Status enableAccessibility() = 0;
  // Opens a file or folder with its default handler; the outcome is not examined.
  virtual void openPath(const std::string& path) = 0;
  // The road each desktop facility takes in this session (chosen at start).
  virtual std::vector<FacilityRoad> desktopRoads() const { return {}; }
};

// What the desktop granted at the last look. The settings page shows it at
// once when it opens and asks the desktop again on a worker (the sound server
// and the session bus may each keep a caller waiting for seconds). Kept by
// the presenter across presentations; read and written on the GUI thread.
struct DesktopPermissionSnapshot {
  std::optional<Result<DesktopPermissionChecks::Microphones>> microphones;  // nothing: never asked yet
  std::optional<Result<std::string>> monitor;
  bool accessibility = false;
};

// One transcribed segment of system audio.
struct SystemAudioSegment {
  int64_t startMs = 0;
  int64_t endMs = 0;
  std::string text;
  int speakerIndex = -1;
  bool operator==(const SystemAudioSegment&) const = default;
};

// The system-audio transcription service of meeting mode.
class SystemAudioTranscription {
 public:
  virtual ~SystemAudioTranscription() = default;
  virtual const Published<bool>& isActive() const = 0;
  virtual const Published<std::string>& transcribedText() const = 0;
  virtual const Published<bool>& isCapturing() const = 0;
  virtual const Published<bool>& isSpeechDetected() const = 0;
  virtual const Published<double>& speechDetectedDuration() const = 0;
  virtual const Published<int>& segmentCount() const = 0;
  virtual const Published<std::vector<SystemAudioSegment>>& transcribedSegments() const = 0;
  virtual const Published<std::string>& currentSegmentProgress() const = 0;
  virtual const Published<std::optional<std::string>>& error() const = 0;
  virtual void clearTranscription() = 0;
};

}  // namespace voxlet
