#include "app/app_state.h"

#include <cctype>

#include "app/transcriber_availability.h"
#include "core/text_rules.h"
#include "platform/log.h"
#include "platform/log_level.h"
#include "transcription/transcription_provider.h"

namespace voxlet {
namespace {

AppState* gShared = nullptr;

std::string_view modeName(ProcessingMode mode) {
  switch (mode) {
    case ProcessingMode::automatic: return "Auto";
    case ProcessingMode::localOnly: return "Local Only";
    case ProcessingMode::apiOnly: return "API Only";
  }
  return "Auto";
}


constexpr const char* kVadNotReady = "VAD not ready. Please wait or restart the app.";
constexpr int kNoAudioDataCode = static_cast<int>(ProcessingError::noAudioData);

}  // namespace

AppState* AppState::shared() { return gShared; }


AppState::AppState(AppStateDependencies deps)
    : deps_(std::move(deps)),
      main_(*deps_.main),
      settings_(*deps_.settings),
      systemAudio_(deps_, isSystemAudioReady,
                   [this] {
                     if (state.get().is(RecordingState::Kind::recording)) enableMeetingMode();
                   }),
      meeting_(deps_, isMeetingMode, streamingService_, systemAudio_),
      transcribeAgain_(deps_, {.isBusy =
                                   [this] {
                                     return quitting_ || startRefusal() || deps_.audioRecorder->isRecording.get() ||
                                            state.get().is(RecordingState::Kind::recording);
                                   },
                               .isQuitting = [this] { return quitting_; },
                               .nothingToTranscribe = [this] { return nothingToTranscribe(); },
                               .clearProcessingError = [this] { clearProcessingError(); }}),
      delivery_(deps_, streamingService_, contextStream_, [this] { resumeMediaIfPaused(); }),
      modelLoader_(deps_) {
  gShared = this;
  AppStateAccess::setShared(this);

  // Broadcast each change of the state, equal consecutive values dropped,
  // inside the assignment.
  std::weak_ptr<AppState*> weak = alive_;
  subscriptions_ += state.subscribeDistinct([weak](const RecordingState& s) {
    if (auto self = weak.lock()) {
      (*self)->broadcastStateChange(s);
      (*self)->updateStatusText(s);
      // The loss of the microphone stays told beside the result it gave.
      const bool lostToldWithResult =
          ((*self)->microphoneLost_ || (*self)->copyLeftOut_) && s.is(RecordingState::Kind::done);
      if (!s.is(RecordingState::Kind::transcribing) && !s.is(RecordingState::Kind::enhancing) &&
          !lostToldWithResult && (*self)->startNotice.get())
        (*self)->startNotice = std::nullopt;
    }
  });

  // A failed correction or transformation shows where the user looks: the
  // panel, the popover, the window and the status item's tooltip.
  if (deps_.tracker) {
    deps_.tracker->onFailure = [weak](const std::string& why) {
      auto self = weak.lock();
      if (!self || !*self) return;
      AppState& s = **self;
      const auto kind = s.state.get().kind;
      if (kind == RecordingState::Kind::idle || kind == RecordingState::Kind::done ||
          kind == RecordingState::Kind::error)
        s.state = RecordingState::error(why);
    };
  }

  subscriptions_ += deps_.audioRecorder->inputLost().connect([weak](SteadyTime wentAway) {
    if (auto self = weak.lock(); self && *self) (*self)->endRecordingForLostMicrophone(wentAway);
  });

  // A row a previous run left in progress lost its recording road with it;
  // what it recorded until then is on disk.
  const std::vector<Uuid> interrupted = deps_.historyStore->cancelInterruptedRecords();
  if (deps_.keepInterruptedAudio) deps_.keepInterruptedAudio(interrupted);
  subscriptions_ += deps_.historyStore->records().subscribe([weak](const TranscriptionRecordList& records) {
    auto self = weak.lock();
    if (!self || !*self || !(*self)->failedRecordId_) return;
    const Uuid failed = *(*self)->failedRecordId_;
    if (std::none_of(records.begin(), records.end(), [&](const auto& r) { return r->id == failed; }))
      (*self)->clearProcessingError();
  });
  subscriptions_ += deps_.transcriptionService->setAsideModel.subscribe([weak](const std::optional<WhisperModel>&) {
    if (auto self = weak.lock(); self && *self) (*self)->updateStatusText((*self)->state.get());
  });
  if (deps_.audioRecorder)
    subscriptions_ += deps_.audioRecorder->isWaitingForInput.subscribe([weak](const bool&) {
      if (auto self = weak.lock(); self && *self) (*self)->updateStatusText((*self)->state.get());
    });
  // Whether anything else can record decides how the tooltip names that state.
  for (const Published<bool>* flag : {&deps_.transcriptionService->isLoaded, &deps_.transcriptionService->isLoading})
    subscriptions_ += flag->subscribe([weak](const bool&) {
      if (auto self = weak.lock(); self && *self && (*self)->deps_.transcriptionService->setAsideModel.get())
        (*self)->updateStatusText((*self)->state.get());
    });
  if (deps_.isDownloadingModel)
    subscriptions_ += deps_.isDownloadingModel->subscribe([weak](const bool& downloading) {
      auto self = weak.lock();
      if (!downloading || !self || !*self) return;
      const RecordingState& now = (*self)->state.get();
      if (isRefusedForWantOfModel(now) && !isDownloadUnderWayMessage(now.text)) (*self)->reset();
    });
  // A refusal that says to wait for the download says what is true as the
  // download moves on, pauses or ends.
  auto followWait = [weak](const auto&) {
    if (auto self = weak.lock(); self && *self) (*self)->followDownloadWait();
  };
  for (const Published<double>* progress : {deps_.speechModelDownloadProgress, deps_.parakeetDownloadProgress})
    if (progress) subscriptions_ += progress->subscribe(followWait);
  if (deps_.isDownloadingModel) subscriptions_ += deps_.isDownloadingModel->subscribe(followWait);
  for (const Published<bool>* flag : {&deps_.transcriptionService->isLoaded, &deps_.transcriptionService->isLoading})
    subscriptions_ += flag->subscribe(followWait);
  subscriptions_ += deps_.transcriptionService->setAsideModel.subscribe(followWait);
  auto followLoad = [weak](const auto&) {
    if (auto self = weak.lock(); self && *self) (*self)->followModelWait();
  };
  subscriptions_ += state.subscribe(followLoad);
  subscriptions_ += transcriptionEngine.subscribe(followLoad);
  for (const Published<bool>* flag : {&deps_.transcriptionService->isLoaded, &deps_.transcriptionService->isLoading})
    subscriptions_ += flag->subscribe(followLoad);
  // Set aside by an earlier run: said from the start.
  if (deps_.transcriptionService->setAsideModel.get()) updateStatusText(state.get());

  spawn(main_, startupTask());

  main_.postAfter(1s, [weak, main = &main_] {
    auto self = weak.lock();
    if (!self || !(*self)->deps_.panels) return;
    (*self)->deps_.panels->setupFloatingWindow();
    // NOTE: a step of its own: the two together held the GUI thread 25-70 ms
    // on a busy machine, one frame of everything else after another.
    main->post([weak] {
      if (auto self = weak.lock(); self && *self && (*self)->deps_.panels) (*self)->deps_.panels->setupStatusItem();
    });
  });
}

AppState::~AppState() {
  alive_.reset();
  if (deps_.tracker) deps_.tracker->onFailure = nullptr;
  if (systemAudioService()) systemAudioService()->setOnRawAudioChunk(nullptr);
  if (gShared == this) gShared = nullptr;
  if (AppStateAccess::shared() == this) AppStateAccess::setShared(nullptr);
  if (deps_.audioRecorder) {
    // The capture thread calls onAudioChunk until the recorder has stopped
    // (or stopped a start under way).
    (void)deps_.audioRecorder->stopRecording();
    deps_.audioRecorder->onAudioChunk = nullptr;
  }
}

void AppState::updateStatusText(const RecordingState& s) {
  // The wait for a download is no error: it is no last error once it folded.
  const bool waiting = s.is(RecordingState::Kind::error) && isDownloadUnderWayMessage(s.text);
  if (s.is(RecordingState::Kind::error) && !waiting) lastError_ = s.text;
  if (s.is(RecordingState::Kind::done)) lastError_.reset();
  if (!s.is(RecordingState::Kind::error)) {
    showsProcessingError_ = false;
    failedRecordId_.reset();
  }
  if (!deps_.panels) return;
  std::string status(s.statusString());
  if (!status.empty()) status[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(status[0])));
  const bool setAside = deps_.transcriptionService->setAsideModel.get().has_value();
  // Nothing records while the only model is damaged: said as the popover says it.
  if (setAside && s.is(RecordingState::Kind::idle) && nothingToTranscribe()) status = "Not ready";
  if (waiting) status = s.text;
  if (s.is(RecordingState::Kind::recording) && deps_.audioRecorder && deps_.audioRecorder->isWaitingForInput.get())
    status = kMicrophoneWaitingText;
  std::string text = "Voxlet: " + status;
  if (lastError_) text += "\nLast error: " + *lastError_;
  if (setAside && lastError_ != std::string(kSetAsideModelStatus)) text += "\n" + std::string(kSetAsideModelStatus);
  deps_.panels->updateStatus(text);
}

void AppState::followDownloadWait() {
  const RecordingState& now = state.get();
  if (!now.is(RecordingState::Kind::error) || !isDownloadUnderWayMessage(now.text)) return;
  const std::optional<std::string> reason = nothingToTranscribe();
  // Paused or ended (ready, damaged, failed): the notice folds, and the
  // window's card shows what became of the download.
  if (!reason || !isDownloadUnderWayMessage(*reason)) {
    reset();
    return;
  }
  if (*reason != now.text) state = RecordingState::error(*reason);
}

// NOTE: the wait may last an hour on a slow line; the notice stands as long
// as other notices do, and the window's card keeps the progress. A new tap
// says it again and starts the time anew.
void AppState::foldWaitNoticeLater() {
  const uint64_t fold = ++waitNoticeFold_;
  std::weak_ptr<AppState*> weak = alive_;
  main_.postAfter(kNoticeStands, [weak, fold] {
    auto self = weak.lock();
    if (!self || !*self || (*self)->waitNoticeFold_ != fold) return;
    const RecordingState& now = (*self)->state.get();
    if (now.is(RecordingState::Kind::error) && isDownloadUnderWayMessage(now.text)) (*self)->reset();
  });
}

// A tap lost without a word would leave the user speaking to nothing.
void AppState::tellStillTranscribing() {
  startNotice = std::string(kStillTranscribing);
  const uint64_t fold = ++startNoticeFold_;
  std::weak_ptr<AppState*> weak = alive_;
  main_.postAfter(kNoticeStands, [weak, fold] {
    auto self = weak.lock();
    if (self && *self && (*self)->startNoticeFold_ == fold) (*self)->startNotice = std::nullopt;
  });
}

// The stopped recording goes to the local model, which is not loaded yet:
// the wait is said, and its time left counts down each second.
void AppState::followModelWait() {
  const TranscriptionService& service = *deps_.transcriptionService;
  const bool waits = state.get().is(RecordingState::Kind::transcribing) &&
                     transcriptionEngine.get() != TranscriptionEngine::cloudAPI && !service.isLoaded.get();
  if (!waits) {
    if (modelWaitTimer_) modelWaitTimer_->stop();
    if (modelWait.get()) modelWait = std::nullopt;
    return;
  }
  const std::string text = modelLoadWaitText(service.loadTimeLeft());
  if (modelWait.get() != text) modelWait = text;
  std::weak_ptr<AppState*> weak = alive_;
  if (!modelWaitTimer_)
    modelWaitTimer_ = std::make_unique<RepeatingTimer>(main_, 1s, [weak] {
      if (auto self = weak.lock(); self && *self) (*self)->followModelWait();
    });
  modelWaitTimer_->start();
}

void AppState::clearProcessingError() {
  if (!showsProcessingError_) return;
  lastError_.reset();
  if (state.get().is(RecordingState::Kind::error)) state = RecordingState::idle();
  else updateStatusText(state.get());
}

void AppState::play(std::string_view sound) {
  if (deps_.sounds) deps_.sounds->play(sound, 0.5f);
}

std::optional<std::string> AppState::recordIdString() const {
  if (!currentRecordId_) return std::nullopt;
  return currentRecordId_->uuidString();
}


void AppState::broadcastStateChange(const RecordingState& s) {
  if (!deps_.plugins) return;
  const std::string status(s.statusString());
  switch (s.kind) {
    case RecordingState::Kind::idle:
      deps_.plugins->broadcastStateChanged(status, std::nullopt, "mic", std::nullopt);
      break;
    case RecordingState::Kind::error:
      deps_.plugins->broadcastStateChanged(status, s.text, "mic", recordIdString());
      break;
    case RecordingState::Kind::done:
      deps_.plugins->broadcastStateChanged(status, std::nullopt, "mic", recordIdString());
      deps_.plugins->broadcastTranscriptionComplete(s.text, recordingDuration.get(), "mic", recordIdString());
      if (isMeetingMode.get()) broadcastMeetingTranscript(recordIdString(), recordingDuration.get());
      break;
    default:
      deps_.plugins->broadcastStateChanged(status, std::nullopt, "mic", recordIdString());
      break;
  }
}

// --- start-up ---------------------------------------------------------------

Task<void> AppState::startupTask() {
  std::weak_ptr<AppState*> weak = alive_;
  co_await initializeVAD();
  if (weak.expired()) co_return;
  co_await modelLoader_.bringUpModels();
  if (weak.expired()) co_return;
  if (settings_.useLocalLLM.get() && deps_.languageModel && deps_.languageModel->isModelDownloaded())
    co_await deps_.languageModel->loadModel();
}

Task<void> AppState::initializeVAD() {
  std::weak_ptr<AppState*> weak = alive_;
  isVADInitializing = true;
  const double chunkSeconds = rawValue(settings_.chunkDurationThreshold.get());
  auto service = deps_.makeStreamingService(settings_.vadSilenceThreshold.get(), chunkSeconds);
  // The new service is initialised before it replaces the old one, so a
  // failed re-initialisation never leaves the road without a working service.
  Status status = co_await service->initialize();
  if (weak.expired()) co_return;
  isVADInitializing = false;
  if (status.ok()) {
    streamingService_ = std::move(service);
    isVADReady = true;
    log(LogLevel::INFO, LogCategory::VAD, "VAD initialized - app is ready");
  } else {
    if (!streamingService_) streamingService_ = std::move(service);
    isVADReady = false;
    std::printf("CRITICAL: Failed to initialize VAD: %s\n", status.error().message.c_str());
    log(LogLevel::ERROR, LogCategory::VAD, "CRITICAL: Failed to initialize VAD: " + status.error().message);
    state = RecordingState::error("VAD initialization failed. Please restart the app.");
  }
}

void AppState::reset() {
  state = RecordingState::idle();
  transcribedText = "";
  streamingProgress = "";
  appleSpeechText = "";
  recordingDuration = 0;
  appleSpeechTime = 0;
  isUsingStreaming_ = false;
}

Task<void> AppState::downloadModel(WhisperModel model) {
  std::weak_ptr<AppState*> weak = alive_;
  // NOTE: each Whisper file is its own transcription model, medium included,
  // so the card that fetched the medium file follows that very download.
  const auto target = transcriptionModelOf(model);
  Status switched = co_await deps_.transcriptionService->switchModel(target, deps_.modelDownloader);
  if (weak.expired()) co_return;
  if (!switched.ok()) {
    std::printf("Failed to download/load model: %s\n", switched.error().message.c_str());
    log(LogLevel::ERROR, LogCategory::App, "Failed to download/load model: " + switched.error().message);
    co_return;
  }
  co_await initializeVAD();
}

void AppState::cleanup() {
  log(LogLevel::INFO, LogCategory::App, "Starting cleanup...");
  quitting_ = true;
  modelLoader_.stopForQuit();
  endRecordingForQuit();
  // A running transcription would go on inside whisper.cpp while the process
  // tears down around it: end it and wait for its worker first.
  deps_.transcriptionService->abortTranscriptions();
  deps_.transcriptionService->cleanup();
  if (systemAudioService()) systemAudioService()->cleanup();
  if (deps_.panels) deps_.panels->closeFloatingWindow();
  log(LogLevel::INFO, LogCategory::App, "Cleanup complete");
}

// What the streaming service reports after a recording ends reaches nobody.
void AppState::detachStreamingCallbacks() {
  streamingService_->onSegmentQueued = nullptr;
  streamingService_->onSegmentTranscribed = nullptr;
  streamingService_->onIntermediateUpdate = nullptr;
}

// Quit: the microphone closes and the history row of whatever recording is
// under way (recording or being transcribed) ends as cancelled.
void AppState::endRecordingForQuit() {
  if (isStarting_) startCancelled_ = true;
  stopDurationTimer();
  // Also a start under way: the capture thread may already call onAudioChunk.
  const std::vector<float> samples = deps_.audioRecorder->stopRecording();
  deps_.audioRecorder->onAudioChunk = nullptr;
  if (streamingService_) {
    detachStreamingCallbacks();
    streamingService_->cancelSpeculation();
  }
  if (contextStream_) contextStream_->stop();
  if (currentRecordId_) {
    // The segments still waiting for the worker are in the audio kept below.
    if (streamingService_ && !samples.empty()) streamingService_->abandonSession();
    keepAudioOfRecordingCut(samples);
    // A refused cancel keeps nothing of the user's: History logs it, and why.
    // The row says why it ended, or History would show a cancel by the user.
    const std::string why = "Recording cancelled at quit";
    (void)deps_.historyStore->updateStatus(*currentRecordId_, TranscriptionStatus::cancelled, std::nullopt,
                                           recordingDuration.get(), std::nullopt, std::nullopt, why);
    currentRecordId_.reset();
    log(LogLevel::INFO, LogCategory::App, why);
  }
}

// The row of a recording cut short keeps its audio, so Transcribe again can
// still give its words. What the streaming road keeps with the row itself
// (every segment its worker took, transcribed or failed) is not kept twice.
void AppState::keepAudioOfRecordingCut(const std::vector<float>& samples) {
  if (samples.empty() || !deps_.saveRecording || !currentRecordId_) return;
  size_t from = 0;
  WallTime start = recordingStartTime_.value_or(main_.clock().now());
  if (streamingService_) {
    const StreamingTranscriptionService& service = *streamingService_;
    start = service.sessionStartDate();
    // The stream fed to the session is the recorder's, sample for sample;
    // a gap in the microphone is in neither.
    from = std::min(samples.size(), service.streamSamplesTaken());
    start += std::chrono::duration_cast<WallTime::duration>(
        std::chrono::duration<double>(static_cast<double>(from) / 16000.0));
  }
  if (from >= samples.size()) return;
  deps_.saveRecording(std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(from), samples.end()), start,
                      *currentRecordId_);
  log(LogLevel::INFO, LogCategory::App,
      "Kept " + formatFixed(static_cast<double>(samples.size() - from) / 16000.0, 1) + "s of audio with the row");
}

// The recorder gave up on the microphone: what it heard until then is
// transcribed and delivered as at a stop, and the user told why it ended.
// The recording's length is up to the moment the microphone went away:
// History says when.
void AppState::endRecordingForLostMicrophone(SteadyTime wentAway) {
  if (!state.get().is(RecordingState::Kind::recording) || quitting_) return;
  const WallTime lostAt = main_.clock().now() - (main_.clock().monotonicNow() - wentAway);
  const double seconds =
      recordingStartTime_ ? std::max(0.0, std::chrono::duration<double>(lostAt - *recordingStartTime_).count())
                          : recordingDuration.get();
  log(LogLevel::ERROR, LogCategory::App,
      std::string(kMicrophoneLost) + " (" + formatFixed(seconds, 1) + "s into the recording)");
  microphoneLost_ = true;
  startNotice = std::string(kMicrophoneLost);
  stopDurationTimer();
  recordingDuration = seconds;
  stopRecording();
}

// --- start, stop, cancel -------------------------------------------------------

std::optional<std::string> AppState::startRefusal() const {
  if (isStarting_) return std::string(kStartPending);
  const auto kind = state.get().kind;
  if (isProcessing_ || transcribeAgain_.isTranscribingAgain() || kind == RecordingState::Kind::transcribing ||
      kind == RecordingState::Kind::enhancing)
    return std::string(kStillProcessing);
  return std::nullopt;
}

std::optional<std::string> AppState::nothingToTranscribe() const {
  const TranscriptionService& service = *deps_.transcriptionService;
  // The same account the road at the stop takes (the processing provider).
  const bool fetching = service.loadWaitsForDownload();
  const bool local = service.canServeLocally();
  const bool cloud = !deps_.cloudAddressSet || deps_.cloudAddressSet();
  std::optional<double> download = deps_.speechModelDownload ? deps_.speechModelDownload() : std::nullopt;
  if (fetching && !download) download = -1.0;  // converting, or its size not known yet
  return nothingToTranscribeReason(settings_.processingMode.get(), local, cloud, service.setAsideModel.get().has_value(),
                                   download);
}

TranscriptionMode AppState::modeRun() const {
  // The road chosen at the stop: the mode may have changed since the start.
  return transcriptionEngine.get() == TranscriptionEngine::cloudAPI ? TranscriptionMode::api : TranscriptionMode::local;
}

TranscriptionEngine AppState::engineNow() const {
  if (deps_.transcriber && deps_.transcriber->shouldUseAPI()) return TranscriptionEngine::cloudAPI;
  return deps_.transcriptionService->currentModel.get() == TranscriptionModel::parakeet ? TranscriptionEngine::parakeet
                                                                                         : TranscriptionEngine::whisper;
}

bool AppState::cloudAvailable() const {
  if (settings_.processingMode.get() == ProcessingMode::localOnly) return false;
  return !deps_.cloudAddressSet || deps_.cloudAddressSet();
}

void AppState::failStart(const std::string& reason) {
  log(LogLevel::ERROR, LogCategory::App, "Recording failed to start: " + reason);
  play("Basso");
  state = RecordingState::error(reason);
}

// A stop or cancel came while the start task waited: undo what the task did,
// so the microphone is never opened for it.
bool AppState::abandonCancelledStart(StreamingTranscriptionService* service, bool sessionOpen) {
  if (!startCancelled_) return false;
  isStarting_ = false;
  startCancelled_ = false;
  if (sessionOpen && service) service->abandonSession();
  isUsingStreaming_ = false;
  // An earlier delivery left the icon and the media to this start.
  if (deps_.panels) deps_.panels->updateIcon(false);
  resumeMediaIfPaused();
  log(LogLevel::INFO, LogCategory::App, "Pending start cancelled");
  return true;
}

void AppState::startRecording() {
  if (deps_.audioRecorder->isRecording.get()) return;
  if (quitting_) return;
  // One recording at a time: a start under way, or a recording still being
  // transcribed, keeps the road and its history row to itself.
  if (auto refusal = startRefusal()) {
    log(LogLevel::INFO, LogCategory::App, "Start refused: " + *refusal);
    const auto kind = state.get().kind;
    if (kind == RecordingState::Kind::transcribing || kind == RecordingState::Kind::enhancing) tellStillTranscribing();
    return;
  }
  if (!isVADReady.get() || !streamingService_) {
    failStart(kVadNotReady);
    return;
  }
  // Speech nobody can transcribe would be recorded only to be lost.
  if (auto nothing = nothingToTranscribe()) {
    failStart(*nothing);
    if (isDownloadUnderWayMessage(*nothing)) foldWaitNoticeLater();
    return;
  }
  // API-only mode never transcribes locally: no model is loaded (or fetched) for it.
  if (settings_.processingMode.get() != ProcessingMode::apiOnly) deps_.transcriptionService->onRecordingStarted();
  isStarting_ = true;
  // The icon and the paused media are this recording's from now on.
  delivery_.recordingStarts();
  startCancelled_ = false;
  microphoneLost_ = false;
  copyLeftOut_ = false;
  spawn(main_, startTask(streamingService_.get()));
}

Task<void> AppState::startTask(StreamingTranscriptionService* service) {
  std::weak_ptr<AppState*> weak = alive_;
  const bool granted = co_await deps_.audioRecorder->requestPermission();
  if (weak.expired()) co_return;
  if (abandonCancelledStart(service, false)) co_return;
  if (!granted) {
    isStarting_ = false;
    if (deps_.panels) deps_.panels->updateIcon(false);
    resumeMediaIfPaused();
    failStart("Microphone permission denied");
    co_return;
  }
  play("Tink");
  if (settings_.pauseAudioWhileRecording.get() && deps_.mediaControl) deps_.mediaControl->pauseForRecording();
  isMeetingMode = false;
  service->transcriptionChunkDuration = rawValue(settings_.chunkDurationThreshold.get());
  service->applyChunkDuration();
  const auto ahead = settings_.defaults().object(kTranscribeAtEndOfSpeechKey);
  service->speculatesAtEndOfSpeech = !ahead || UserDefaults::coerceBool(*ahead);
  co_await service->disableMeetingSegmentation();
  if (weak.expired()) co_return;
  if (systemAudioService() && systemAudioService()->streamingService()) {
    co_await systemAudioService()->streamingService()->disableMeetingSegmentation();
    if (weak.expired()) co_return;
  }
  if (abandonCancelledStart(service, false)) co_return;
  isUsingStreaming_ = true;
  const Uuid recordId = Uuid::random();
  co_await service->startSession(recordId);
  if (weak.expired()) co_return;
  if (abandonCancelledStart(service, true)) co_return;

  currentRecordId_ = recordId;
  recordingLost_ = false;
  TranscriptionRecord row;
  row.id = recordId;
  row.audioNamedByRow = true;
  row.timestamp = main_.clock().now();
  // The road it will take, so the card's badge says what ran.
  row.mode = deps_.transcriber && deps_.transcriber->shouldUseAPI() ? TranscriptionMode::api : TranscriptionMode::local;
  row.appContext = delivery_.frontmostBundleId();
  row.status = TranscriptionStatus::inProgress;
  deps_.historyStore->addRecord(row);
  if (deps_.beginLiveRecording) deps_.audioRecorder->keepAudioIn(deps_.beginLiveRecording(recordId, row.timestamp));

  // The chunk callback runs on the capture thread: it only hands the chunk over.
  deps_.audioRecorder->onAudioChunk = [weak, main = &main_](const std::vector<float>& chunk) {
    main->post([weak, chunk] {
      auto self = weak.lock();
      if (!self || !*self) return;
      AppState& s = **self;
      if (!s.isUsingStreaming_ || !s.streamingService_) return;
      spawn(s.main_, s.streamingService_->processAudio(chunk), [](Status st) {
        if (st.ok()) return;
        std::printf("VAD processing error: %s\n", st.error().message.c_str());
        log(LogLevel::ERROR, LogCategory::VAD, "VAD processing error: " + st.error().message);
      });
    });
  };
  service->onProgressUpdate = [weak](const std::string& text) {
    if (auto self = weak.lock(); self && *self) (*self)->streamingProgress = text;
  };

  contextStream_ = deps_.makeContextStream ? deps_.makeContextStream() : nullptr;
  if (contextStream_) {
    // Nothing Voxlet writes is taken for a copy the user made.
    contextStream_->clipboardMonitor().setClipboardTurn(&delivery_.clipboardTurn());
    contextStream_->onContextEvent = [weak]() -> Task<void> {
      auto self = weak.lock();
      if (!self || !*self || !(*self)->streamingService_) co_return;
      co_await (*self)->streamingService_->forceEmitForContextEvent();
    };
    // The panel says it beside the result.
    contextStream_->onItemLeftOut = [weak](const std::string& said) {
      auto self = weak.lock();
      if (!self || !*self || (*self)->microphoneLost_) return;
      (*self)->copyLeftOut_ = true;
      (*self)->startNotice = said;
    };
    contextStream_->startCapture();
    if (deps_.panels) deps_.panels->showContextStrip(*contextStream_);
  }

  service->onSegmentQueued = [weak](int index) {
    auto self = weak.lock();
    if (!self || !*self || !(*self)->contextStream_) return;
    auto& s = **self;
    s.contextStream_->appendItem(
        ContextItem{"audio-" + std::to_string(index), ContextItemKind::audio(), s.main_.clock().now(), false});
  };
  service->onSegmentTranscribed = [weak](int index, const std::string& text, int64_t startMs, int64_t endMs,
                                         int speaker, const std::optional<std::vector<SpeakerTimelineEntry>>& timeline) {
    auto self = weak.lock();
    if (!self || !*self) return;
    auto& s = **self;
    if (s.contextStream_) s.contextStream_->fillItem("audio-" + std::to_string(index), text);
    if (s.deps_.plugins)
      s.deps_.plugins->broadcastIntermediateText(text, "mic", startMs, endMs,
                                                 speaker >= 0 ? std::optional<int>(speaker) : std::nullopt, timeline,
                                                 s.recordIdString());
  };
  service->onIntermediateUpdate = [weak](const std::string& text) {
    auto self = weak.lock();
    if (!self || !*self || !(*self)->currentRecordId_) return;
    auto& s = **self;
    s.deps_.historyStore->updateInProgress(*s.currentRecordId_, text, s.recordingDuration.get());
  };

  auto opening = deps_.audioRecorder->startRecording();
  Status started = co_await std::move(opening);
  if (weak.expired()) co_return;
  if (abandonCancelledStart(service, true)) {
    // A cancel or a quit while the microphone opened leaves it to this task.
    (void)deps_.audioRecorder->stopRecording();
    undoStart();
    co_return;
  }
  isStarting_ = false;
  if (!started.ok()) {
    rollBackFailedStart(started.error());
    co_return;
  }
  recordingStartTime_ = main_.clock().now();
  state = RecordingState::recording();
  startDurationTimer();
  if (deps_.panels) deps_.panels->updateIcon(true);
  if (settings_.systemAudioEnabled.get() && deps_.makeSystemAudioService) co_await startSystemAudioCapture();
}

void AppState::rollBackFailedStart(const Error& failure) {
  undoStart();
  failStart(failure.message);
}

// Undoes what the start did, so nothing half-open lingers.
void AppState::undoStart() {
  deps_.audioRecorder->onAudioChunk = nullptr;
  if (streamingService_) {
    detachStreamingCallbacks();
    streamingService_->abandonSession();
  }
  isUsingStreaming_ = false;
  if (contextStream_) contextStream_->stop();
  if (deps_.panels) deps_.panels->hideContextStrip();
  contextStream_.reset();
  if (currentRecordId_) {
    (void)deps_.historyStore->updateStatus(*currentRecordId_, TranscriptionStatus::cancelled, std::nullopt, recordingDuration.get());
    currentRecordId_.reset();
  }
  if (deps_.panels) deps_.panels->updateIcon(false);
  resumeMediaIfPaused();
}

void AppState::startDurationTimer() {
  recordingDuration = 0;
  effectiveSpeechDuration = 0;
  std::weak_ptr<AppState*> weak = alive_;
  durationTimer_ = std::make_unique<RepeatingTimer>(main_, 100ms, [weak] {
    auto self = weak.lock();
    if (!self || !*self) return;
    auto& s = **self;
    if (!s.state.get().is(RecordingState::Kind::recording) || !s.recordingStartTime_) return;
    s.recordingDuration = std::chrono::duration<double>(s.main_.clock().now() - *s.recordingStartTime_).count();
    if (s.streamingService_) {
      const auto& vad = s.streamingService_->vadProgress();
      s.effectiveSpeechDuration = vad.totalSpeechDuration + static_cast<double>(vad.speechSampleCount) / 16000.0;
    }
  });
  durationTimer_->start();
}

void AppState::stopDurationTimer() {
  durationTimer_.reset();
  recordingStartTime_.reset();
  effectiveSpeechDuration = 0;
}

void AppState::resumeMediaIfPaused() {
  if (settings_.pauseAudioWhileRecording.get() && deps_.mediaControl) deps_.mediaControl->resumeAfterRecording();
}

void AppState::stopRecording() {
  // Before the recorder runs there is nothing to stop; the start must not
  // go on and open the microphone after the user stopped it.
  if (isStarting_) startCancelled_ = true;
  stopDurationTimer();
  const double duration = recordingDuration.get();
  const std::vector<float> samples = deps_.audioRecorder->stopRecording();
  if (systemAudioService() && systemAudioService()->isActive.get()) spawn(main_, stopSystemAudioCapture());
  deps_.audioRecorder->onAudioChunk = nullptr;
  if (streamingService_) streamingService_->onIntermediateUpdate = nullptr;
  if (contextStream_) contextStream_->stop();

  if (!samples.empty()) {
    transcriptionEngine = engineNow();
    state = RecordingState::transcribing();
    transcriptionStartTime_ = main_.clock().monotonicNow();
    if (settings_.llmContextAware.get() && deps_.contextDetection) {
      auto [category, name] = deps_.contextDetection->detectFrontmostApp();
      detectedContext = std::string(rawValue(category)) + ": " + name;
    } else {
      detectedContext = "";
    }
    isProcessing_ = true;
    spawn(main_, processRecordingTask(duration));
    return;
  }
  const std::string said = microphoneLost_ ? kMicrophoneLost : "No audio recorded";
  // Why the recording ended is what its row keeps: the error says whether
  // History took it.
  bool refused = false;
  if (currentRecordId_) {
    Status saved = deps_.historyStore->updateStatus(
        *currentRecordId_, TranscriptionStatus::cancelled, std::nullopt, duration, std::nullopt, std::nullopt,
        microphoneLost_ ? std::optional<std::string>(kMicrophoneLost) : std::nullopt);
    refused = !saved.ok() && microphoneLost_;
  }
  state = RecordingState::error(refused ? saidNotInHistory(said) : said);
  play("Basso");
  isUsingStreaming_ = false;
  streamingProgress = "";
  currentRecordId_.reset();
  if (deps_.panels) deps_.panels->updateIcon(false);
  resumeMediaIfPaused();
}

void AppState::cancelRecording() {
  if (isStarting_ && !state.get().is(RecordingState::Kind::recording)) {
    startCancelled_ = true;
    return;
  }
  if (!state.get().is(RecordingState::Kind::recording)) return;
  stopDurationTimer();
  // The capture thread calls onAudioChunk: clear it only once the recorder
  // has stopped, as stopRecording does.
  (void)deps_.audioRecorder->stopRecording();
  if (systemAudioService() && systemAudioService()->isActive.get()) spawn(main_, stopSystemAudioCapture());
  deps_.audioRecorder->onAudioChunk = nullptr;
  if (streamingService_) detachStreamingCallbacks();
  if (contextStream_) contextStream_->stop();
  if (deps_.panels) deps_.panels->hideContextStrip();
  contextStream_.reset();
  if (isUsingStreaming_) {
    if (streamingService_) streamingService_->abandonSession();
    isUsingStreaming_ = false;
    streamingProgress = "";
  }
  if (currentRecordId_) {
    (void)deps_.historyStore->updateStatus(*currentRecordId_, TranscriptionStatus::cancelled, std::nullopt, recordingDuration.get());
    currentRecordId_.reset();
  }
  state = RecordingState::idle();
  recordingDuration = 0;
  play("Funk");
  if (deps_.panels) deps_.panels->updateIcon(false);
  resumeMediaIfPaused();
}

// --- processing and delivery ----------------------------------------------------

Task<void> AppState::processRecordingTask(double duration) {
  std::weak_ptr<AppState*> weak = alive_;
  Result<std::string> text = co_await processRecording(duration);
  if (weak.expired()) co_return;
  isProcessing_ = false;
  // At quit the row is already cancelled and the engines are gone.
  if (quitting_) co_return;
  if (!text.ok()) handleProcessingFailure(text.error());
}

Task<Result<std::string>> AppState::processRecording(double duration) {
  std::weak_ptr<AppState*> weak = alive_;
  log(LogLevel::INFO, LogCategory::Transcription,
      "Processing with mode: " + std::string(modeName(settings_.processingMode.get())) + ", duration: " +
          formatFixed(duration, 1) + "s");
  blankTranscription_ = false;
  if (!isUsingStreaming_ || !streamingService_) co_return makeProcessingFailed("VAD not available");
  StreamingTranscriptionService& service = *streamingService_;

  const double chunkSeconds = rawValue(settings_.chunkDurationThreshold.get());
  const bool hasNonText = contextStream_ && contextStream_->hasNonTextItems.get();
  // Segments the worker already took (closed by a context event) are only in
  // the streaming result; the short path would lose them.
  // NOTE: in a meeting the segmenter holds the speech, so only the streaming
  // result has it, however short the recording.
  const bool shortPath = chunkSeconds > duration && !hasNonText && !service.hasTakenSegments() &&
                         !service.isMeetingSegmentationEnabled();

  std::string text;
  std::string pathLine;
  int64_t speechStartMs = StreamingTranscriptionService::absoluteMs(service.sessionStartDate(), 0);
  if (shortPath) {
    const auto filterStart = main_.clock().monotonicNow();
    auto speech = co_await service.combineSpeechSegments();
    if (weak.expired() || quitting_) co_return Error("gone");
    const double filterTime = std::chrono::duration<double>(main_.clock().monotonicNow() - filterStart).count();
    isUsingStreaming_ = false;
    streamingProgress = "";
    speechStartMs = speech.startMs;
    if (deps_.saveRecording && currentRecordId_)
      deps_.saveRecording(speech.samples, service.sessionStartDate(), *currentRecordId_);
    log(LogLevel::INFO, LogCategory::VAD,
        "VAD filtered: " + formatFixed(speech.seconds, 1) + "s speech from " + formatFixed(duration, 1) + "s total (took " +
            formatFixed(filterTime, 3) + "s)");
    if (speech.samples.empty()) {
      service.cancelSpeculation();
      co_return makeProcessingError(ProcessingError::noAudioData);
    }

    auto comparison = std::make_shared<std::optional<SegmentTranscriber::Comparison>>();
    Completion<Unit> comparisonDone;
    spawn(main_, deps_.transcriber->transcribeComparison(speech.samples),
          [comparison, comparisonDone](SegmentTranscriber::Comparison c) {
            *comparison = std::move(c);
            comparisonDone.resolve(Unit{});
          });
    const auto transcribeStart = main_.clock().monotonicNow();
    // NOTE: no co_await inside ?: — GCC 12 mishandles the temporaries there.
    Result<std::string> result = Error("not transcribed");
    transcriptionEngine = engineNow();
    if (transcriptionEngine.get() == TranscriptionEngine::cloudAPI) {
      service.cancelSpeculation();
      result = co_await deps_.transcriber->transcribeAPI(speech.samples, speech.seconds);
    } else {
      // The same speech may already be transcribed, or be under way, since
      // its end: its text is the one a run now would give.
      auto ahead = co_await service.takeSpeculativeText(speech.samples);
      if (weak.expired() || quitting_) co_return Error("gone");
      if (ahead)
        result = std::move(*ahead);
      else
        result = co_await deps_.transcriber->transcribeLocal(speech.samples);
    }
    if (weak.expired() || quitting_) co_return Error("gone");
    if (!result.ok()) co_return result.error();
    text = std::move(*result);
    logTiming(LogCategory::Transcription, "TranscribeOnly",
              std::chrono::duration<double>(main_.clock().monotonicNow() - transcribeStart).count());
    log(LogLevel::INFO, LogCategory::Transcription, ">>> RAW TEXT (no LLM): " + privateText(text, std::string::npos));
    co_await comparisonDone;
    if (weak.expired() || quitting_) co_return Error("gone");
    appleSpeechText = (*comparison && (*comparison)->text) ? *(*comparison)->text : std::string();
    appleSpeechTime = *comparison ? (*comparison)->seconds : 0.0;
    pathLine = ">>> PASTE RAW (transform via Right Alt): " + privateText(text, std::string::npos);
  } else {
    log(LogLevel::INFO, LogCategory::VAD, "Using VAD streaming transcription for long recording");
    service.cancelSpeculation();
    text = co_await service.endSession();
    if (weak.expired() || quitting_) co_return Error("gone");
    appleSpeechText = service.appleSpeechAccumulatedText();
    appleSpeechTime = service.appleSpeechTotalTime();
    isUsingStreaming_ = false;
    streamingProgress = "";
    const auto& vad = service.vadProgress();
    log(LogLevel::INFO, LogCategory::VAD,
        "VAD stats: " + formatFixed(vad.totalSpeechDuration, 1) + "s speech / " + formatFixed(vad.totalRecordingDuration, 1) +
            "s total");
    pathLine = ">>> LONG PATH PASTE RAW: " + privateText(text, std::string::npos);
  }
  // The others' last words are the row's too, on either road.
  if (systemAudio_.stopped()) {
    Completion<Unit> stopped = *systemAudio_.stopped();
    co_await stopped;
    if (weak.expired() || quitting_) co_return Error("gone");
  }

  // Silence on the long road, or noise a model heard no word in: nothing is
  // delivered, so nothing goes over the user's clipboard. A recording beside
  // which others spoke still ends with their words.
  meeting_.recordingEnded(currentRecordId_, text, speechStartMs);
  const bool othersHeard = meeting_.othersHeard();
  const std::string rowText = meeting_.historyText();
  // The others' side broke and never came back, and the user said nothing:
  // the meeting is not complete, whatever was kept before the fault.
  if (isMeetingMode.get() && trimmingWhitespaceAndNewlines(text).empty() && systemAudioService() &&
      systemAudioService()->capturedNothingSinceFault()) {
    const std::string reason = "System audio capture stopped and could not be restarted";
    // The others' words are in this write alone: refused, they stay in the
    // log. (The failure's own write of the row, next, tells the user.)
    if (currentRecordId_) {
      Status saved = deps_.historyStore->updateStatus(*currentRecordId_, TranscriptionStatus::failed, rowText, duration,
                                                      std::nullopt, std::nullopt, reason);
      if (!saved.ok() && !rowText.empty())
        log(LogLevel::ERROR, LogCategory::History, saved.error().message + ". The dictation's text: " + rowText);
    }
    co_return makeProcessingFailed(reason);
  }
  const bool noWords = trimmingWhitespaceAndNewlines(text).empty();
  // A segment failed and no words came: the failure is what the user is
  // told, not silence, whatever the other segments answered (blank).
  if (noWords && !othersHeard && !shortPath && service.lastSegmentFailure())
    co_return makeProcessingFailed(*service.lastSegmentFailure());
  if (noWords && !hasNonText && !othersHeard) {
    log(LogLevel::INFO, LogCategory::Transcription, "The transcription is empty: no speech detected");
    // Speech was heard and came back as no words: not a recording without voice.
    blankTranscription_ = shortPath || service.vadProgress().totalSpeechDuration > 0;
    co_return makeProcessingError(ProcessingError::noAudioData);
  }
  transcriptionTime = transcriptionStartTime_
                          ? std::chrono::duration<double>(main_.clock().monotonicNow() - *transcriptionStartTime_).count()
                          : 0.0;
  play("Bottle");
  llmProcessingTime = 0;
  log(LogLevel::INFO, LogCategory::Transcription, pathLine);
  originalTranscription = text;
  llmRawOutput = "";
  transcribedText = text;
  delivery_.outcome = DeliveryOutcome::none;  // said once this text's delivery is known
  HistoryKept kept = recordingLost_ ? HistoryKept::textOnly : HistoryKept::all;
  recordingLost_ = false;
  deliveredRecordId_ = currentRecordId_;
  delivery_.keptInHistory = kept;  // an earlier dictation's is not this one's
  state = RecordingState::done(text);
  const std::optional<Uuid> row = currentRecordId_;
  if (currentRecordId_) {
    // NOTE: a refused write would leave the words only where they were
    // delivered: the log keeps them whole, and the user is told so. History
    // writes the row again with its next write that goes through.
    if (Status saved = deps_.historyStore->updateStatus(
            *currentRecordId_, TranscriptionStatus::completed, rowText, duration, false,
            modeRun(), microphoneLost_ ? std::optional<std::string>(kMicrophoneLost) : std::nullopt);
        !saved.ok()) {
      log(LogLevel::ERROR, LogCategory::History, saved.error().message + ". The dictation's text: " + text);
      kept = HistoryKept::nothing;
    }
    currentRecordId_.reset();
  }
  delivery_.keptInHistory = kept;
  delivery_.deliverTranscription(text, duration, row);
  co_return text;
}

void AppState::recordingNotSaved(const Uuid& recordId) {
  if (currentRecordId_ == recordId) {
    recordingLost_ = true;  // said with the text, at its completion
  } else if (deliveredRecordId_ == recordId && delivery_.keptInHistory.get() == HistoryKept::all) {
    delivery_.keptInHistory = HistoryKept::textOnly;
  }
}

void AppState::handleProcessingFailure(const Error& failure) {
  isUsingStreaming_ = false;
  streamingProgress = "";
  const bool noSpeech = failure.code == kNoAudioDataCode;
  const std::string said = noSpeech ? (microphoneLost_ ? kMicrophoneLost : "No speech detected") : failure.message;
  const std::optional<Uuid> failedRow = currentRecordId_;
  bool refused = false;
  if (currentRecordId_) {
    // Silence is not a failure: nothing was lost. The row keeps the words the
    // window showed, so History does not call it a cancel.
    Status saved = deps_.historyStore->updateStatus(
        *currentRecordId_, noSpeech ? TranscriptionStatus::cancelled : TranscriptionStatus::failed, std::nullopt,
        recordingDuration.get(), std::nullopt, modeRun(), said);
    // A failure, or the loss of the microphone, is what the row keeps; a
    // refused plain silence is only logged (by History).
    refused = !saved.ok() && (!noSpeech || microphoneLost_);
    currentRecordId_.reset();
  }
  if (!noSpeech) log(LogLevel::ERROR, LogCategory::Transcription, "Processing failed: " + failure.message);
  state = RecordingState::error(refused ? saidNotInHistory(said) : said);
  showsProcessingError_ = true;
  failedRecordId_ = noSpeech ? std::nullopt : failedRow;
  play(noSpeech ? "Funk" : "Basso");
  if (deps_.panels) deps_.panels->updateIcon(false);
  resumeMediaIfPaused();
}

}  // namespace voxlet
