#pragma once
// What AppState and its rooms are built from: the collaborators the
// composition root injects, and the interfaces of the optional neighbours
// (plugin server, speaker model, panels, local language model).
//
// Plain declarations; the objects behind the pointers belong to the
// composition root and outlive AppState.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_recorder.h"
#include "context/context_detection_service.h"
#include "context/context_stream_service.h"
#include "core/app_settings.h"
#include "core/history_store.h"
#include "platform/desktop/pasteboard.h"
#include "platform/desktop/sound_player.h"
#include "platform/desktop/workspace.h"
#include "streaming/streaming_transcription_service.h"
#include "streaming/system_audio_transcription_service.h"
#include "text/clipboard_turn.h"
#include "text/media_control_service.h"
#include "text/paste_service.h"
#include "text/voxlet_paste_metadata.h"
#include "text/transformation_tracker.h"
#include "transcription/provider_services.h"
#include "transcription/transcription_service.h"

namespace voxlet {

// One segment of the merged meeting transcript.
struct MeetingTranscriptSegment {
  std::string source;  // "mic" or "system"
  std::string text;
  int64_t startMs = 0;
  int64_t endMs = 0;
  int speakerIndex = -1;
  bool operator==(const MeetingTranscriptSegment&) const = default;
};

// The plugin server's broadcasts of the recording road.
class PluginBroadcaster {
 public:
  virtual ~PluginBroadcaster() = default;
  virtual void broadcastStateChanged(const std::string& status, const std::optional<std::string>& error,
                                     const std::string& audioType, const std::optional<std::string>& recordingId) = 0;
  // No duration for the system-audio transcript.
  virtual void broadcastTranscriptionComplete(const std::string& text, std::optional<double> duration,
                                              const std::string& audioType,
                                              const std::optional<std::string>& recordingId) = 0;
  virtual void broadcastIntermediateText(const std::string& text, const std::string& audioType, int64_t startMs,
                                         int64_t endMs, std::optional<int> speakerIndex,
                                         const std::optional<std::vector<SpeakerTimelineEntry>>& timeline,
                                         const std::optional<std::string>& recordingId) = 0;
  virtual void broadcastModeChanged(const std::string& mode) = 0;
  virtual void broadcastMeetingTranscriptComplete(const std::vector<MeetingTranscriptSegment>& segments,
                                                  const std::optional<std::string>& recordingId, double duration) = 0;
};

// The speaker-embedding model as meeting mode drives it: fetched when
// missing, loaded when a meeting begins, unloaded when it ends.
class MeetingSpeakerModel {
 public:
  virtual ~MeetingSpeakerModel() = default;
  virtual bool isInstalled() const = 0;
  virtual Task<Status> downloadIfNeeded() = 0;
  virtual void loadModel() = 0;
  virtual void unloadModel() = 0;
};

// The status item and the floating panels, as the road drives them.
class ShellPanels {
 public:
  virtual ~ShellPanels() = default;
  virtual void setupFloatingWindow() = 0;
  virtual void setupStatusItem() = 0;
  virtual void updateIcon(bool recording) = 0;
  virtual void showContextStrip(ContextStreamService& stream) = 0;
  virtual void hideContextStrip() = 0;
  virtual void closeFloatingWindow() = 0;
  // The status item's tooltip: the current state and the last error.
  virtual void updateStatus(const std::string& text) { (void)text; }
};

// The local language model as start-up needs it.
class StartupLanguageModel {
 public:
  virtual ~StartupLanguageModel() = default;
  virtual bool isModelDownloaded() const = 0;
  virtual Task<void> loadModel() = 0;
};

struct AppStateDependencies {
  MainExecutor* main = nullptr;
  AppSettings* settings = nullptr;
  AudioRecorder* audioRecorder = nullptr;
  TranscriptionService* transcriptionService = nullptr;
  HistoryStore* historyStore = nullptr;
  SegmentTranscriber* transcriber = nullptr;  // the short path's transcription
  std::function<std::unique_ptr<StreamingTranscriptionService>(double silence, double chunkSeconds)> makeStreamingService;
  std::function<std::unique_ptr<ContextStreamService>()> makeContextStream;
  // The solo recording archive: the speech, when the recording started, its row.
  std::function<void(std::vector<float>, WallTime start, const Uuid& recordId)> saveRecording;
  // The row's audio on disk as it is recorded, kept should the process end
  // abruptly (the archive's live file).
  std::function<std::shared_ptr<LiveRecordingFile>(const Uuid& recordId, WallTime start)> beginLiveRecording;
  // At start: the audio an abrupt end left of these rows (cancelled as
  // interrupted) becomes theirs.
  std::function<void(const std::vector<Uuid>& interrupted)> keepInterruptedAudio;
  std::function<Task<void>()> startBootstrap;
  // Returns once the bootstrap's Whisper step is over (a first start's file
  // fetched, or none to fetch); absent: the speech model's load waits for
  // the whole bootstrap when its file is missing.
  std::function<Task<void>()> whisperStepDone;
  // Whether the user paused or cancelled the start-up's speech-model
  // download: the model it was fetching is then missing by choice.
  std::function<bool()> startupDownloadStopped;
  // The fraction of a speech model's download under way (below 0 while its
  // size is not known yet), or none: a refused start then says to wait.
  std::function<std::optional<double>()> speechModelDownload;
  // Whether the speech-model downloader is fetching a model: one started
  // while a start stands refused for want of a model answers the refusal,
  // which would go on saying there is no model on its way. Optional.
  const Published<bool>* isDownloadingModel = nullptr;
  // The downloader's progress, each time it moves: a refused start that says
  // to wait for the download follows it, rather than the figure of the tap.
  // Optional.
  const Published<double>* speechModelDownloadProgress = nullptr;
  // The progress of Parakeet's download, which a Parakeet load (the chosen
  // model's, or a stand-in's at start-up) waits for when its model is not on
  // disk: the wait follows it as it follows the downloader's. Optional.
  const Published<double>* parakeetDownloadProgress = nullptr;
  // Clears the failure a Parakeet run left that was tried in place of the
  // chosen model, which the user never asked for.
  std::function<void()> forgetStandInFailure;
  ContextDetectionService* contextDetection = nullptr;
  Workspace* workspace = nullptr;
  Pasteboard* pasteboard = nullptr;
  PasteService* pasteService = nullptr;
  TransformationTracker* tracker = nullptr;
  // The clipboard's one turn and rule, shared with the tracker's
  // correction; without it the dictations keep one of their own.
  ClipboardTurn* clipboardTurn = nullptr;
  MediaControlService* mediaControl = nullptr;
  SoundPlayer* sounds = nullptr;
  WhisperModelDownloader* modelDownloader = nullptr;
  PluginBroadcaster* plugins = nullptr;          // optional
  ShellPanels* panels = nullptr;                 // optional
  StartupLanguageModel* languageModel = nullptr;  // optional
  const ImageCodec* imageCodec = nullptr;         // converts a rich paste's images; without it only PNG files go
  // System audio beside the microphone; without a factory it stays off.
  std::function<std::unique_ptr<SystemAudioTranscriptionService>()> makeSystemAudioService;
  MeetingSpeakerModel* speakerModel = nullptr;  // optional: meetings without speakers
  std::filesystem::path systemAudioDebugLog;   // empty: ~/.voxlet/system-audio-debug.log
  // Whether a cloud API address is set; absent counts as set.
  std::function<bool()> cloudAddressSet;
  // The folders the recordings are kept in; History's Transcribe again reads
  // a row's audio from there. None: nothing can be transcribed again.
  std::vector<std::filesystem::path> audioFolders;
  // True while one of our floating panels, which refuse the keyboard, holds
  // the focus anyway (Wayland compositors such as sway focus every new window).
  std::function<bool()> focusIsOnOwnPanel;
};

}  // namespace voxlet
