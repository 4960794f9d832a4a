#pragma once
// The central state of the dictation road: the recording state machine, the
// start-up sequence (voice activity, model bootstrap, model loads), starting,
// stopping and cancelling a recording, and processing and delivering its
// text (history, pasteboard, paste, context items, sounds, media, plugin
// broadcasts).
//
// Main thread only. The recorder's chunk callback is the one entry from
// another thread; it only posts work here. Collaborators are injected;
// neighbours not built into every configuration (plugin server, panels,
// status item, local language model) are optional interfaces.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_delegate.h"
#include "app/recording_state.h"
#include "audio/audio_recorder.h"
#include "context/context_detection_service.h"
#include "context/context_stream_service.h"
#include "core/app_settings.h"
#include "core/history_store.h"
#include "platform/async/timer.h"
#include "platform/desktop/pasteboard.h"
#include "platform/desktop/sound_player.h"
#include "platform/desktop/workspace.h"
#include "streaming/streaming_transcription_service.h"
#include "streaming/system_audio_transcription_service.h"
#include "text/media_control_service.h"
#include "text/paste_service.h"
#include "text/voxlet_paste_metadata.h"
#include "text/transformation_tracker.h"
#include "transcription/provider_services.h"
#include "transcription/transcription_service.h"
#include "platform/weak_self.h"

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

// Microphone then system segments, stably sorted by start: equal starts keep
// the microphone first and each list its own order.
std::vector<MeetingTranscriptSegment> mergeMeetingTranscript(
    const std::vector<StreamingTranscriptionService::TimestampedSegment>& mic,
    const std::vector<StreamingTranscriptionService::TimestampedSegment>& system);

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
  std::function<void(std::vector<float>)> saveRecording;  // solo recording archive
  std::function<Task<void>()> startBootstrap;
  ContextDetectionService* contextDetection = nullptr;
  Workspace* workspace = nullptr;
  Pasteboard* pasteboard = nullptr;
  PasteService* pasteService = nullptr;
  TransformationTracker* tracker = nullptr;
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

// A setting a user may set by hand: false stops short recordings from being
// transcribed at the end of speech, ahead of the stop (on when unset).
inline constexpr const char* kTranscribeAtEndOfSpeechKey = "transcribeAtEndOfSpeech";

class AppState final : public ApplicationStateHandle, public AppStateAccess {
 public:
  explicit AppState(AppStateDependencies deps);
  ~AppState() override;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // The process-wide weak reference; null before creation and after destruction.
  static AppState* shared();

  Published<RecordingState> state;
  Published<std::string> transcribedText;
  Published<double> recordingDuration{0};
  Published<double> effectiveSpeechDuration{0};
  Published<std::string> streamingProgress;
  Published<bool> showEscapeCancelWarning{false};
  Published<bool> isVADReady{false};
  Published<bool> isVADInitializing{true};
  Published<std::string> originalTranscription;
  Published<std::string> llmRawOutput;
  Published<double> transcriptionTime{0};
  Published<double> llmProcessingTime{0};
  Published<std::string> detectedContext;
  Published<std::string> appleSpeechText;
  Published<double> appleSpeechTime{0};
  Published<bool> isMeetingMode{false};
  Published<bool> isSystemAudioReady{false};

  // RecordingControls / ApplicationStateHandle
  RecordingState recordingState() const override { return state.get(); }
  void startRecording() override;
  void stopRecording() override;
  void cancelRecording() override;
  void setShowEscapeCancelWarning(bool show) override { showEscapeCancelWarning = show; }
  void cleanup() override;
  // AppStateAccess
  TranscriptionService& transcriptionService() override { return *deps_.transcriptionService; }

  void reset();
  Task<void> downloadModel(WhisperModel model);

  // Meeting mode: 2 s chunks, the echo gate, speaker-labelled segmentation on
  // both streams. Switched by plugins; system-audio activity switches it on.
  void enableMeetingMode();
  void disableMeetingMode();
  SystemAudioTranscriptionService* systemAudioService() { return systemAudioService_.get(); }
  Task<void> initializeSystemAudio();
  Task<void> startSystemAudioCapture();
  Task<void> stopSystemAudioCapture();
  void broadcastMeetingTranscript(const std::optional<std::string>& recordingId, double duration);

  // Transcribes a history row again from its kept audio (a row that was
  // cancelled or failed) through the current engine, and writes the text,
  // completed, into that row. Nothing is pasted or copied and the recording
  // state does not change: the user is looking at the history. Refused while
  // a recording is started, recording or processed, or another row is being
  // transcribed again; a recording start is refused while this runs. The
  // error says why in words the history card can show.
  Task<Status> transcribeAgain(Uuid recordId);
  static constexpr const char* kTranscribeAgainBusy =
      "Voxlet is busy with a recording. Try again when it is done.";
  static constexpr const char* kTranscribeAgainNoRow = "This transcription is no longer in the history";
  static constexpr const char* kTranscribeAgainNoAudio = "The audio of this recording is no longer kept";
  static constexpr const char* kTranscribeAgainNoSpeech = "No speech detected in the kept audio";

  // Why a start would be refused now: a start under way, the last recording
  // still being transcribed, or a history row being transcribed again. None
  // when a start may go ahead.
  std::optional<std::string> startRefusal() const;
  // Why a recording could not be transcribed now (no speech model usable and
  // no cloud address, as the processing mode allows), or none.
  std::optional<std::string> nothingToTranscribe() const;
  // Whether a recording would reach the cloud API when no local model serves.
  bool cloudAvailable() const;
  static constexpr const char* kStartPending = "A recording is being started";
  static constexpr const char* kStillProcessing = "Previous recording is still being processed";
  // Shown where no paste road exists: the text waits on the clipboard.
  static constexpr const char* kCopiedPressPaste = "Copied — press Ctrl+V";
  // The tooltip's line while a damaged model file is set aside.
  static constexpr const char* kSetAsideModelStatus =
      "The speech model file was damaged and set aside. Download it again in the Voxlet window.";

  // The start-up task (started by the constructor; exposed for tests).
  Task<void> startupTask();
  Task<void> initializeVAD();
  Task<void> loadTranscriptionModel();

  // What the views read besides the published values. Views bind to the
  // transcription service's own published flags, so its changes need no relay.
  HistoryStore& historyStore() { return *deps_.historyStore; }
  AudioRecorder& audioRecorder() { return *deps_.audioRecorder; }
  WhisperModelDownloader* modelDownloader() { return deps_.modelDownloader; }
  StreamingTranscriptionService* streamingService() { return streamingService_.get(); }
  ContextStreamService* contextStream() { return contextStream_.get(); }
  const std::optional<Uuid>& currentRecordId() const { return currentRecordId_; }
  bool isUsingStreaming() const { return isUsingStreaming_; }

 private:
  Task<void> startTask(StreamingTranscriptionService* service);
  void rollBackFailedStart(const Error& failure);
  void failStart(const std::string& reason);
  bool abandonCancelledStart(StreamingTranscriptionService* service, bool sessionOpen);
  void endRecordingForQuit();
  void updateStatusText(const RecordingState& s);
  // A dictation's failure stops showing once something succeeds or its
  // history row is gone.
  void clearProcessingError();
  Task<void> processRecordingTask(double duration);
  Task<Result<std::string>> processRecording(double duration);
  void handleProcessingFailure(const Error& failure);
  void deliverTranscription(const std::string& text, double duration);
  void pasteTranscription(const std::string& text, const std::vector<ContextItem>& items, double duration);
  // What a paste does with the user's pasteboard: leaves it as the paste
  // made it, or reads it first, writes the text, and puts it back after.
  enum class UserPasteboard { leave, restore };
  // Pastes into the focused application once it said where the text lands,
  // and no sooner than the paste delay after `written` (when the pasteboard
  // was written); `full` (the export with attachments) and the user's
  // pasteboard (with `restore`) are put back shortly after.
  Task<void> deliverPaste(std::string text, std::string bundleId, std::optional<RichPasteContent> full,
                          double duration, UserPasteboard user, SteadyTime written);
  void restoreAfterDelivery();
  void resumeMediaIfPaused();
  void startDurationTimer();
  void stopDurationTimer();
  void detachStreamingCallbacks();
  void broadcastStateChange(const RecordingState& newState);
  void play(std::string_view sound);
  // How the rich paste turns its image files into PNG.
  ImageToPng imageReader() const;
  std::optional<std::string> recordIdString() const;
  std::string frontmostBundleId() const;
  // True when the focused window is one of Voxlet's own (same process).
  bool ownWindowIsFrontmost() const;
  void setupSystemAudioCallbacks(SystemAudioTranscriptionService& service);
  Task<void> prepareMeetingSegmentation();
  Task<void> endMeetingSegmentation();
  void systemAudioDebugLog(const std::string& message) const;
  std::optional<std::string> systemAudioRecordIdString() const;

  AppStateDependencies deps_;
  MainExecutor& main_;
  AppSettings& settings_;
  std::unique_ptr<StreamingTranscriptionService> streamingService_;
  std::unique_ptr<ContextStreamService> contextStream_;
  std::optional<WallTime> recordingStartTime_;
  std::optional<SteadyTime> transcriptionStartTime_;
  std::unique_ptr<RepeatingTimer> durationTimer_;
  bool isUsingStreaming_ = false;
  bool isStarting_ = false;
  bool startCancelled_ = false;  // a stop or cancel came while the start task waited
  bool isProcessing_ = false;    // the processing task of the last stop runs
  bool isTranscribingAgain_ = false;  // transcribeAgain runs
  bool quitting_ = false;
  std::optional<std::string> lastError_;
  bool showsProcessingError_ = false;
  std::optional<Uuid> failedRecordId_;
  std::optional<Uuid> currentRecordId_;
  std::unique_ptr<SystemAudioTranscriptionService> systemAudioService_;
  std::optional<Uuid> currentSystemAudioRecordId_;
  bool isInitializingSystemAudio_ = false;
  bool isStartingSystemAudio_ = false;
  // The stop of the system capture under way; the meeting transcript waits
  // for it, so the far side's last words are in it.
  std::optional<Completion<Unit>> systemAudioStopped_;
  SubscriptionBag subscriptions_;
  WeakSelf<AppState> alive_{this};
};

}  // namespace voxlet
