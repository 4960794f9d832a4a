#pragma once
// The central state of the dictation road: the recording state machine, the
// start-up sequence (voice activity, model bootstrap, model loads), starting,
// stopping and cancelling a recording, and processing and delivering its
// text (history, pasteboard, paste, context items, sounds, media, plugin
// broadcasts). The speech model's start-up load, the paste, the system-audio
// capture, meeting mode and Transcribe again are classes of their own that
// AppState owns and calls.
//
// Main thread only. The recorder's chunk callback is the one entry from
// another thread; it only posts work here. Collaborators are injected;
// neighbours not built into every configuration (plugin server, panels,
// status item, local language model) are optional interfaces.

#include <memory>
#include <optional>
#include <string>

#include "app/app_delegate.h"
#include "app/app_state_dependencies.h"
#include "app/meeting_mode.h"
#include "app/transcriber_availability.h"
#include "app/recording_state.h"
#include "app/startup_model_loader.h"
#include "app/system_audio_recording.h"
#include "app/transcribe_again.h"
#include "app/transcription_delivery.h"
#include "platform/async/timer.h"
#include "platform/weak_self.h"

namespace voxlet {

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
  // Set as a recording goes to processing, for the card and its details.
  Published<TranscriptionEngine> transcriptionEngine{TranscriptionEngine::whisper};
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
  void dismissError() override {
    if (state.get().is(RecordingState::Kind::error)) reset();
  }
  void cleanup() override;
  // AppStateAccess
  TranscriptionService& transcriptionService() override { return *deps_.transcriptionService; }

  void reset();
  Task<void> downloadModel(WhisperModel model);

  // Meeting mode: 2 s chunks, the echo gate, speaker-labelled segmentation on
  // both streams. Switched by plugins; system-audio activity switches it on.
  void enableMeetingMode() { meeting_.enableMeetingMode(); }
  void disableMeetingMode() { meeting_.disableMeetingMode(); }
  SystemAudioTranscriptionService* systemAudioService() { return systemAudio_.service(); }
  Task<void> initializeSystemAudio() { return systemAudio_.initializeSystemAudio(); }
  Task<void> startSystemAudioCapture() { return systemAudio_.startSystemAudioCapture(currentRecordId_); }
  Task<void> stopSystemAudioCapture() { return systemAudio_.stopSystemAudioCapture(); }
  void broadcastMeetingTranscript(const std::optional<std::string>& recordingId, double duration) {
    meeting_.broadcastMeetingTranscript(recordingId, duration);
  }

  // Transcribes a history row again from its kept audio (a row that was
  // cancelled or failed) through the current engine, and writes the text,
  // completed, into that row. Nothing is pasted or copied and the recording
  // state does not change: the user is looking at the history. Refused while
  // a recording is started, recording or processed, or another row is being
  // transcribed again; a recording start is refused while this runs. The
  // error says why in words the history card can show.
  Task<Status> transcribeAgain(Uuid recordId) { return transcribeAgain_.transcribeAgain(recordId); }
  static constexpr const char* kTranscribeAgainBusy = TranscribeAgain::kBusy;
  static constexpr const char* kTranscribeAgainNoRow = TranscribeAgain::kNoRow;
  static constexpr const char* kTranscribeAgainNoAudio = TranscribeAgain::kNoAudio;
  static constexpr const char* kTranscribeAgainNoSpeech = TranscribeAgain::kNoSpeech;
  static constexpr const char* kTranscribeAgainNotSaved = TranscribeAgain::kNotSaved;

  // Why a start would be refused now: a start under way, the last recording
  // still being transcribed, or a history row being transcribed again. None
  // when a start may go ahead.
  std::optional<std::string> startRefusal() const;
  // Why a recording could not be transcribed now (no speech model usable and
  // no cloud address, as the processing mode allows), or none.
  std::optional<std::string> nothingToTranscribe() const;
  // Whether a recording would reach the cloud API when no local model serves.
  bool cloudAvailable() const;
  // Whether a cloud API address is set, whatever the processing mode.
  bool cloudAddressSet() const override { return !deps_.cloudAddressSet || deps_.cloudAddressSet(); }
  ProcessingMode processingMode() const { return settings_.processingMode.get(); }
  static constexpr const char* kStartPending = "A recording is being started";
  static constexpr const char* kStillProcessing = "Previous recording is still being processed";
  // A start refused while the last recording is transcribed says why where
  // the user looks (the panel, the window's status bar) until the notice
  // folds or the processing ends; none otherwise.
  Published<std::optional<std::string>> startNotice;
  static constexpr const char* kStillTranscribing = "Still transcribing the last recording";
  // A recording the microphone left: it ends as a stop would, and this says
  // so on the panel and the window until the result is put away, and on the
  // row.
  static constexpr const char* kMicrophoneLost = "Recording stopped: the microphone went away";
  // While the stopped recording waits for the speech model's load: what the
  // panel says in place of the stage (modelLoadWaitText); none otherwise.
  Published<std::optional<std::string>> modelWait;
  // Shown where no paste road exists: the text waits on the clipboard.
  static constexpr const char* kCopiedPressPaste = TranscriptionDelivery::kCopiedPressPaste;
  // What became of the last dictation's text (pasted, copied, both, or left
  // for the user to paste).
  const Published<DeliveryOutcome>& deliveryOutcome() const { return delivery_.outcome; }
  // What History saved of it: the row and its recording, the row alone, or nothing.
  const Published<HistoryKept>& deliveryKeptInHistory() const { return delivery_.keptInHistory; }
  // The recording of row `recordId` could not be written (main thread): said
  // with what became of that dictation's text, once it is known.
  void recordingNotSaved(const Uuid& recordId);
  // The last recording ended as no speech though speech was heard in it:
  // its transcription came back blank (not that no voice was detected).
  bool lastTranscriptionWasBlank() const { return blankTranscription_; }
  // The tooltip's line while a damaged model file is set aside.
  static constexpr const char* kSetAsideModelStatus = kSetAsideModel;

  // The start-up task (started by the constructor; exposed for tests).
  Task<void> startupTask();
  Task<void> initializeVAD();
  Task<void> loadTranscriptionModel() { return modelLoader_.loadTranscriptionModel(); }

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
  void undoStart();
  void failStart(const std::string& reason);
  bool abandonCancelledStart(StreamingTranscriptionService* service, bool sessionOpen);
  void endRecordingForQuit();
  void endRecordingForLostMicrophone(SteadyTime wentAway);
  void keepAudioOfRecordingCut(const std::vector<float>& samples);
  void updateStatusText(const RecordingState& s);
  // A refusal that says to wait for the download follows it: its figure, and
  // it folds once the download paused or ended.
  void followDownloadWait();
  void foldWaitNoticeLater();
  void tellStillTranscribing();
  void followModelWait();
  TranscriptionEngine engineNow() const;
  // What History's row says ran: the road taken at the stop.
  TranscriptionMode modeRun() const;
  // A dictation's failure stops showing once something succeeds or its
  // history row is gone.
  void clearProcessingError();
  Task<void> processRecordingTask(double duration);
  Task<Result<std::string>> processRecording(double duration);
  void handleProcessingFailure(const Error& failure);
  void resumeMediaIfPaused();
  void startDurationTimer();
  void stopDurationTimer();
  void detachStreamingCallbacks();
  void broadcastStateChange(const RecordingState& newState);
  void play(std::string_view sound);
  std::optional<std::string> recordIdString() const;

  AppStateDependencies deps_;
  MainExecutor& main_;
  AppSettings& settings_;
  std::unique_ptr<StreamingTranscriptionService> streamingService_;
  std::unique_ptr<ContextStreamService> contextStream_;
  std::optional<WallTime> recordingStartTime_;
  std::optional<SteadyTime> transcriptionStartTime_;
  std::unique_ptr<RepeatingTimer> durationTimer_;
  std::unique_ptr<RepeatingTimer> modelWaitTimer_;  // counts the time left down
  bool isUsingStreaming_ = false;
  bool isStarting_ = false;
  bool startCancelled_ = false;  // a stop or cancel came while the start task waited
  bool isProcessing_ = false;    // the processing task of the last stop runs
  bool quitting_ = false;
  bool microphoneLost_ = false;  // the last recording ended because its microphone went away
  bool copyLeftOut_ = false;     // something copied during the last recording was left out
  bool blankTranscription_ = false;
  std::optional<std::string> lastError_;
  bool showsProcessingError_ = false;
  uint64_t waitNoticeFold_ = 0;  // the latest foldWaitNoticeLater
  uint64_t startNoticeFold_ = 0;  // the latest refusal told in startNotice
  std::optional<Uuid> failedRecordId_;
  std::optional<Uuid> currentRecordId_;
  // The row of the dictation delivered last, and whether the recording under
  // way lost its audio.
  std::optional<Uuid> deliveredRecordId_;
  bool recordingLost_ = false;
  // The jobs beside the dictation road; they read the members above.
  SystemAudioRecording systemAudio_;
  MeetingMode meeting_;
  TranscribeAgain transcribeAgain_;
  TranscriptionDelivery delivery_;
  StartupModelLoader modelLoader_;
  SubscriptionBag subscriptions_;
  WeakSelf<AppState> alive_{this};
};

}  // namespace voxlet
