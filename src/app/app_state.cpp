#include "app/app_state.h"

#include <unistd.h>

#include <cctype>
#include <ctime>
#include <fstream>

#include "app/history_audio.h"
#include "app/transcriber_availability.h"
#include "audio/wav_reader.h"
#include "core/text_rules.h"
#include "platform/log.h"
#include "platform/paths.h"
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

RichPasteContent richOf(const ContextExport& e) {
  RichPasteContent content;
  content.text = e.text;
  content.html = e.html;
  for (const auto& url : e.imageURLs) content.imageURLs.push_back(url.string());
  return content;
}

constexpr const char* kVadNotReady = "VAD not ready. Please wait or restart the app.";
constexpr int kNoAudioDataCode = static_cast<int>(ProcessingError::noAudioData);

}  // namespace

AppState* AppState::shared() { return gShared; }

std::vector<MeetingTranscriptSegment> mergeMeetingTranscript(
    const std::vector<StreamingTranscriptionService::TimestampedSegment>& mic,
    const std::vector<StreamingTranscriptionService::TimestampedSegment>& system) {
  std::vector<MeetingTranscriptSegment> merged;
  for (const auto& s : mic) merged.push_back({"mic", s.text, s.startMs, s.endMs, s.speakerIndex});
  for (const auto& s : system) merged.push_back({"system", s.text, s.startMs, s.endMs, s.speakerIndex});
  std::stable_sort(merged.begin(), merged.end(),
                   [](const auto& a, const auto& b) { return a.startMs < b.startMs; });
  return merged;
}

AppState::AppState(AppStateDependencies deps)
    : deps_(std::move(deps)), main_(*deps_.main), settings_(*deps_.settings) {
  gShared = this;
  AppStateAccess::setShared(this);

  // Broadcast each change of the state, equal consecutive values dropped,
  // inside the assignment.
  std::weak_ptr<AppState*> weak = alive_;
  subscriptions_ += state.subscribeDistinct([weak](const RecordingState& s) {
    if (auto self = weak.lock()) {
      (*self)->broadcastStateChange(s);
      (*self)->updateStatusText(s);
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

  // A row a previous run left in progress lost its recording road with it.
  deps_.historyStore->cancelInterruptedRecords();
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
  // Set aside by an earlier run: said from the start.
  if (deps_.transcriptionService->setAsideModel.get()) updateStatusText(state.get());

  spawn(main_, startupTask());

  main_.postAfter(1s, [weak] {
    auto self = weak.lock();
    if (!self || !(*self)->deps_.panels) return;
    (*self)->deps_.panels->setupFloatingWindow();
    (*self)->deps_.panels->setupStatusItem();
  });
}

AppState::~AppState() {
  alive_.reset();
  if (deps_.tracker) deps_.tracker->onFailure = nullptr;
  if (systemAudioService_) systemAudioService_->setOnRawAudioChunk(nullptr);
  if (gShared == this) gShared = nullptr;
  if (AppStateAccess::shared() == this) AppStateAccess::setShared(nullptr);
  if (deps_.audioRecorder) {
    // The capture thread calls onAudioChunk until the recorder has stopped.
    if (deps_.audioRecorder->isRecording.get()) (void)deps_.audioRecorder->stopRecording();
    deps_.audioRecorder->onAudioChunk = nullptr;
  }
}

void AppState::updateStatusText(const RecordingState& s) {
  if (s.is(RecordingState::Kind::error)) lastError_ = s.text;
  if (s.is(RecordingState::Kind::done)) lastError_.reset();
  if (!s.is(RecordingState::Kind::error)) {
    showsProcessingError_ = false;
    failedRecordId_.reset();
  }
  if (!deps_.panels) return;
  std::string status(s.statusString());
  if (!status.empty()) status[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(status[0])));
  std::string text = "Voxlet: " + status;
  if (lastError_) text += "\nLast error: " + *lastError_;
  if (deps_.transcriptionService->setAsideModel.get()) text += "\n" + std::string(kSetAsideModelStatus);
  deps_.panels->updateStatus(text);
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

std::string AppState::frontmostBundleId() const {
  if (!deps_.workspace) return {};
  auto app = deps_.workspace->frontmostApplication();
  return app ? app->bundleIdentifier : std::string();
}

bool AppState::ownWindowIsFrontmost() const {
  if (!deps_.workspace) return false;
  auto app = deps_.workspace->frontmostApplication();
  if (!app || app->processIdentifier != static_cast<std::int64_t>(::getpid())) return false;
  // A panel is not where the user works: the paste hands the focus back.
  return !(deps_.focusIsOnOwnPanel && deps_.focusIsOnOwnPanel());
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
  if (deps_.startBootstrap) co_await deps_.startBootstrap();
  if (weak.expired()) co_return;
  co_await loadTranscriptionModel();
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

Task<void> AppState::loadTranscriptionModel() {
  std::weak_ptr<AppState*> weak = alive_;
  auto& service = *deps_.transcriptionService;
  const TranscriptionModel chosen = service.currentModel.get();
  const bool fallback = !service.isModelDownloaded(chosen);
  if (fallback) {
    log(LogLevel::INFO, LogCategory::App,
        "Saved model " + std::string(displayName(chosen)) + " not found, using Parakeet");
    service.currentModel = TranscriptionModel::parakeet;
  }
  Status loaded = co_await service.loadModel();
  if (weak.expired()) co_return;
  if (loaded.ok()) {
    // NOTE: the choice is replaced only once Parakeet has proved usable;
    // saving it before would stick every later start to a model that fails.
    if (fallback) settings_.selectedTranscriptionModel = std::string(rawValue(TranscriptionModel::parakeet));
    log(LogLevel::INFO, LogCategory::App,
        "Model " + std::string(displayName(service.currentModel.get())) + " loaded successfully");
    co_return;
  }
  if (chosen == TranscriptionModel::parakeet) {
    // Parakeet chosen but unusable: a Whisper file at hand serves this run,
    // and the choice stays for when Parakeet's model appears.
    for (const auto whisper : {TranscriptionModel::whisperLargeV3Turbo, TranscriptionModel::whisperLargeV3}) {
      if (!service.isModelDownloaded(whisper)) continue;
      log(LogLevel::INFO, LogCategory::App,
          "Parakeet unavailable (" + loaded.error().message + "), using " + std::string(displayName(whisper)));
      service.currentModel = whisper;
      Status replaced = co_await service.loadModel();
      if (weak.expired()) co_return;
      if (replaced.ok()) {
        log(LogLevel::INFO, LogCategory::App, "Model " + std::string(displayName(whisper)) + " loaded successfully");
        co_return;
      }
      service.currentModel = chosen;
      break;
    }
  }
  log(LogLevel::ERROR, LogCategory::App, "Failed to load local model: " + loaded.error().message + ". Using API mode.");
  if (!fallback) co_return;
  // The user's model stays chosen; the start-up bootstrap fetches it again.
  service.currentModel = chosen;
  const std::string message = std::string(displayName(chosen)) +
                              " is not downloaded and Parakeet is not available (" + loaded.error().message +
                              "). The download is tried again at the next start.";
  log(LogLevel::ERROR, LogCategory::App, message);
  // NOTE: no error state: the idle window offers the download (and shows why
  // the last one failed), and a record tap says what is missing.
}

ImageToPng AppState::imageReader() const {
  if (deps_.imageCodec) return VoxletPasteMetadata::pngReader(*deps_.imageCodec);
  return VoxletPasteMetadata::readPngFile;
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
  endRecordingForQuit();
  // A running transcription would go on inside whisper.cpp while the process
  // tears down around it: end it and wait for its worker first.
  deps_.transcriptionService->abortTranscriptions();
  deps_.transcriptionService->cleanup();
  if (systemAudioService_) systemAudioService_->cleanup();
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
  if (deps_.audioRecorder->isRecording.get()) (void)deps_.audioRecorder->stopRecording();
  deps_.audioRecorder->onAudioChunk = nullptr;
  if (streamingService_) {
    detachStreamingCallbacks();
    streamingService_->cancelSpeculation();
  }
  if (contextStream_) contextStream_->stop();
  if (currentRecordId_) {
    deps_.historyStore->updateStatus(*currentRecordId_, TranscriptionStatus::cancelled, std::nullopt, recordingDuration.get());
    currentRecordId_.reset();
    log(LogLevel::INFO, LogCategory::App, "Recording cancelled at quit");
  }
}

// --- start, stop, cancel -------------------------------------------------------

std::optional<std::string> AppState::startRefusal() const {
  if (isStarting_) return std::string(kStartPending);
  const auto kind = state.get().kind;
  if (isProcessing_ || isTranscribingAgain_ || kind == RecordingState::Kind::transcribing ||
      kind == RecordingState::Kind::enhancing)
    return std::string(kStillProcessing);
  return std::nullopt;
}

std::optional<std::string> AppState::nothingToTranscribe() const {
  const TranscriptionService& service = *deps_.transcriptionService;
  // A Whisper file on disk loads on demand; Parakeet counts once it has loaded.
  const TranscriptionModel model = service.currentModel.get();
  const bool local = service.isLoaded.get() || service.isLoading.get() || service.wasAutoUnloaded.get() ||
                     (whisperModelOf(model) && service.isModelDownloaded(model));
  const bool cloud = !deps_.cloudAddressSet || deps_.cloudAddressSet();
  return nothingToTranscribeReason(settings_.processingMode.get(), local, cloud);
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
    return;
  }
  if (!isVADReady.get() || !streamingService_) {
    failStart(kVadNotReady);
    return;
  }
  // Speech nobody can transcribe would be recorded only to be lost.
  if (auto nothing = nothingToTranscribe()) {
    failStart(*nothing);
    return;
  }
  deps_.transcriptionService->onRecordingStarted();
  isStarting_ = true;
  startCancelled_ = false;
  spawn(main_, startTask(streamingService_.get()));
}

Task<void> AppState::startTask(StreamingTranscriptionService* service) {
  std::weak_ptr<AppState*> weak = alive_;
  const bool granted = co_await deps_.audioRecorder->requestPermission();
  if (weak.expired()) co_return;
  if (abandonCancelledStart(service, false)) co_return;
  if (!granted) {
    isStarting_ = false;
    failStart("Microphone permission denied");
    co_return;
  }
  play("Tink");
  if (settings_.pauseAudioWhileRecording.get() && deps_.mediaControl) {
    deps_.mediaControl->didPauseMedia = true;
    deps_.mediaControl->togglePlayPause();
  }
  isMeetingMode = false;
  service->transcriptionChunkDuration = rawValue(settings_.chunkDurationThreshold.get());
  service->applyChunkDuration();
  const auto ahead = settings_.defaults().object(kTranscribeAtEndOfSpeechKey);
  service->speculatesAtEndOfSpeech = !ahead || UserDefaults::coerceBool(*ahead);
  co_await service->disableMeetingSegmentation();
  if (weak.expired()) co_return;
  if (systemAudioService_ && systemAudioService_->streamingService()) {
    co_await systemAudioService_->streamingService()->disableMeetingSegmentation();
    if (weak.expired()) co_return;
  }
  if (abandonCancelledStart(service, false)) co_return;
  isUsingStreaming_ = true;
  co_await service->startSession();
  if (weak.expired()) co_return;
  if (abandonCancelledStart(service, true)) co_return;

  currentRecordId_ = Uuid::random();
  TranscriptionRecord row;
  row.id = *currentRecordId_;
  row.timestamp = main_.clock().now();
  // The road it will take, so the card's badge says what ran.
  row.mode = deps_.transcriber && deps_.transcriber->shouldUseAPI() ? TranscriptionMode::api : TranscriptionMode::local;
  row.appContext = frontmostBundleId();
  row.status = TranscriptionStatus::inProgress;
  deps_.historyStore->addRecord(row);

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
    contextStream_->onContextEvent = [weak]() -> Task<void> {
      auto self = weak.lock();
      if (!self || !*self || !(*self)->streamingService_) co_return;
      co_await (*self)->streamingService_->forceEmitForContextEvent();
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

  Status started = deps_.audioRecorder->startRecording();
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
  // Undo what the start did, so nothing half-open lingers.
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
    deps_.historyStore->updateStatus(*currentRecordId_, TranscriptionStatus::cancelled, std::nullopt, recordingDuration.get());
    currentRecordId_.reset();
  }
  resumeMediaIfPaused();
  failStart(failure.message);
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
      auto& vad = s.streamingService_->vadProcessor();
      s.effectiveSpeechDuration = vad.totalSpeechDuration() + static_cast<double>(vad.speechSampleCount()) / 16000.0;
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
  if (settings_.pauseAudioWhileRecording.get() && deps_.mediaControl && deps_.mediaControl->didPauseMedia) {
    deps_.mediaControl->didPauseMedia = false;
    deps_.mediaControl->togglePlayPause();
  }
}

void AppState::stopRecording() {
  // Before the recorder runs there is nothing to stop; the start must not
  // go on and open the microphone after the user stopped it.
  if (isStarting_) startCancelled_ = true;
  stopDurationTimer();
  const double duration = recordingDuration.get();
  const std::vector<float> samples = deps_.audioRecorder->stopRecording();
  if (systemAudioService_ && systemAudioService_->isActive.get()) spawn(main_, stopSystemAudioCapture());
  deps_.audioRecorder->onAudioChunk = nullptr;
  if (streamingService_) streamingService_->onIntermediateUpdate = nullptr;
  if (contextStream_) contextStream_->stop();

  if (!samples.empty()) {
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
  state = RecordingState::error("No audio recorded");
  play("Basso");
  isUsingStreaming_ = false;
  streamingProgress = "";
  if (currentRecordId_) {
    deps_.historyStore->updateStatus(*currentRecordId_, TranscriptionStatus::cancelled, std::nullopt, recordingDuration.get());
    currentRecordId_.reset();
  }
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
  if (systemAudioService_ && systemAudioService_->isActive.get()) spawn(main_, stopSystemAudioCapture());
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
    deps_.historyStore->updateStatus(*currentRecordId_, TranscriptionStatus::cancelled, std::nullopt, recordingDuration.get());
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
  if (shortPath) {
    const auto filterStart = main_.clock().monotonicNow();
    auto speech = co_await service.combineSpeechSegments();
    if (weak.expired() || quitting_) co_return Error("gone");
    const double filterTime = std::chrono::duration<double>(main_.clock().monotonicNow() - filterStart).count();
    isUsingStreaming_ = false;
    streamingProgress = "";
    if (deps_.saveRecording) deps_.saveRecording(speech.samples);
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
    if (deps_.transcriber->shouldUseAPI()) {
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
    log(LogLevel::INFO, LogCategory::Transcription, ">>> RAW TEXT (no LLM): " + text);
    co_await comparisonDone;
    if (weak.expired() || quitting_) co_return Error("gone");
    appleSpeechText = (*comparison && (*comparison)->text) ? *(*comparison)->text : std::string();
    appleSpeechTime = *comparison ? (*comparison)->seconds : 0.0;
    pathLine = ">>> PASTE RAW (transform via Option key): " + text;
  } else {
    log(LogLevel::INFO, LogCategory::VAD, "Using VAD streaming transcription for long recording");
    service.cancelSpeculation();
    text = co_await service.endSession();
    if (weak.expired() || quitting_) co_return Error("gone");
    // Every segment failed: report the failure instead of an empty success.
    if (trimmingWhitespaceAndNewlines(text).empty() && service.allSegmentsFailed()) {
      isUsingStreaming_ = false;
      streamingProgress = "";
      co_return makeProcessingFailed(*service.lastSegmentFailure());
    }
    appleSpeechText = service.appleSpeechAccumulatedText();
    appleSpeechTime = service.appleSpeechTotalTime();
    isUsingStreaming_ = false;
    streamingProgress = "";
    auto& vad = service.vadProcessor();
    log(LogLevel::INFO, LogCategory::VAD,
        "VAD stats: " + formatFixed(vad.totalSpeechDuration(), 1) + "s speech / " + formatFixed(vad.totalRecordingDuration(), 1) +
            "s total");
    pathLine = ">>> LONG PATH PASTE RAW: " + text;
    if (isMeetingMode.get() && systemAudioStopped_) {
      Completion<Unit> stopped = *systemAudioStopped_;
      co_await stopped;
      if (weak.expired() || quitting_) co_return Error("gone");
    }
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
  state = RecordingState::done(text);
  if (currentRecordId_) {
    deps_.historyStore->updateStatus(*currentRecordId_, TranscriptionStatus::completed, text, duration, false);
    currentRecordId_.reset();
  }
  deliverTranscription(text, duration);
  co_return text;
}

void AppState::handleProcessingFailure(const Error& failure) {
  isUsingStreaming_ = false;
  streamingProgress = "";
  const bool noSpeech = failure.code == kNoAudioDataCode;
  const std::optional<Uuid> failedRow = currentRecordId_;
  if (currentRecordId_) {
    // Silence is not a failure: nothing was lost.
    deps_.historyStore->updateStatus(*currentRecordId_,
                                     noSpeech ? TranscriptionStatus::cancelled : TranscriptionStatus::failed,
                                     std::nullopt, recordingDuration.get(), std::nullopt, std::nullopt,
                                     noSpeech ? std::nullopt : std::optional<std::string>(failure.message));
    currentRecordId_.reset();
  }
  if (!noSpeech) log(LogLevel::ERROR, LogCategory::Transcription, "Processing failed: " + failure.message);
  state = RecordingState::error(noSpeech ? "No speech detected" : failure.message);
  showsProcessingError_ = true;
  failedRecordId_ = noSpeech ? std::nullopt : failedRow;
  play(noSpeech ? "Funk" : "Basso");
  if (deps_.panels) deps_.panels->updateIcon(false);
  resumeMediaIfPaused();
}

Task<Status> AppState::transcribeAgain(Uuid recordId) {
  std::weak_ptr<AppState*> weak = alive_;
  // startRefusal covers a start under way, a recording being processed and
  // another row being transcribed again.
  if (quitting_ || startRefusal() || deps_.audioRecorder->isRecording.get() ||
      state.get().is(RecordingState::Kind::recording))
    co_return Error(kTranscribeAgainBusy);
  const TranscriptionRecordList records = deps_.historyStore->records().get();
  const auto row = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r->id == recordId; });
  if (row == records.end()) co_return Error(kTranscribeAgainNoRow);
  if ((*row)->status == TranscriptionStatus::inProgress) co_return Error(kTranscribeAgainBusy);
  const auto files = historyRecordingAudio(deps_.audioFolders, records, recordId);
  if (files.empty()) co_return Error(kTranscribeAgainNoAudio);
  if (auto nothing = nothingToTranscribe()) co_return Error(*nothing);

  // Every file is read before anything runs: a damaged one stops it whole
  // rather than leaving a text with a hole in it.
  std::vector<std::vector<float>> pieces;
  for (const auto& file : files) {
    auto audio = readWAV(file);
    if (!audio.ok()) co_return audio.error();
    if (audio->sampleRate != 16000)
      co_return Error("Could not read " + file.filename().string() + ": recorded at " +
                      std::to_string(audio->sampleRate) + " Hz, not 16000 Hz");
    if (!audio->samples.empty()) pieces.push_back(std::move(audio->samples));
  }

  isTranscribingAgain_ = true;
  log(LogLevel::INFO, LogCategory::Transcription,
      "Transcribing again " + recordId.uuidString().substr(0, 8) + "... from " + std::to_string(files.size()) +
          " kept file(s)");
  // One piece per kept file, as each was transcribed the first time (the
  // whole speech of a short recording, or one segment of a long one).
  std::string text;
  std::optional<Error> failure;
  bool ranAPI = false;
  for (auto& piece : pieces) {
    const double seconds = static_cast<double>(piece.size()) / 16000.0;
    Result<std::string> result = Error("not transcribed");
    ranAPI = deps_.transcriber->shouldUseAPI();
    if (ranAPI)
      result = co_await deps_.transcriber->transcribeAPI(std::move(piece), seconds);
    else
      result = co_await deps_.transcriber->transcribeLocal(std::move(piece));
    if (weak.expired()) co_return Error("gone");
    if (quitting_) {
      isTranscribingAgain_ = false;
      co_return Error("Voxlet is quitting");
    }
    if (!result.ok()) {
      failure = result.error();
      break;
    }
    const std::string_view pieceText = trimmingWhitespaceAndNewlines(*result);
    if (pieceText.empty()) continue;
    if (!text.empty()) text += ' ';
    text += pieceText;
  }
  isTranscribingAgain_ = false;
  if (failure) {
    log(LogLevel::ERROR, LogCategory::Transcription, "Transcribe again failed: " + failure->message);
    co_return *failure;
  }
  if (text.empty()) co_return Error(kTranscribeAgainNoSpeech);
  deps_.historyStore->updateStatus(recordId, TranscriptionStatus::completed, text, std::nullopt, false,
                                   ranAPI ? TranscriptionMode::api : TranscriptionMode::local, std::string());
  log(LogLevel::INFO, LogCategory::Transcription, "Transcribed again: " + text);
  clearProcessingError();
  co_return Status::success();
}

void AppState::deliverTranscription(const std::string& text, double duration) {
  if (streamingService_) {
    streamingService_->onSegmentQueued = nullptr;
    streamingService_->onSegmentTranscribed = nullptr;
  }
  if (contextStream_ && contextStream_->hasNonTextItems.get()) {
    bool hasAudio = false;
    for (const auto& item : contextStream_->items.get()) hasAudio |= item.kind.isAudio();
    if (!hasAudio && !trimmingWhitespaceAndNewlines(text).empty())
      contextStream_->appendItem(ContextItem{"audio-final", ContextItemKind::audio(text), main_.clock().now(), true});
    contextStream_->removeEmptyAudioItems();
    std::weak_ptr<AppState*> weak = alive_;
    ContextStreamService* stream = contextStream_.get();
    contextStream_->onAllDone = [weak, stream, text, duration] {
      auto self = weak.lock();
      if (!self || !*self) return;
      (*self)->pasteTranscription(text, stream->items.get(), duration);
    };
    contextStream_->markRecordingStopped();
    return;
  }
  pasteTranscription(text, {}, duration);
}

void AppState::pasteTranscription(const std::string& text, const std::vector<ContextItem>& items, double duration) {
  Pasteboard& pasteboard = *deps_.pasteboard;
  const bool attachments = ContextStreamService::containsNonAudioItems(items);
  bool autoCopy = settings_.autoCopyToClipboard.get();
  bool autoPaste = settings_.autoPasteToActiveApp.get();
  bool pasteByHand = false;
  if (autoPaste && !deps_.pasteService) {
    // No key synthesis on this display (no XTEST, no virtual keyboard): the
    // text goes on the pasteboard whatever auto-copy says, and the user is
    // told to paste it.
    log(LogLevel::WARN, LogCategory::App, "Auto-paste unavailable: no key synthesis on this display");
    autoPaste = false;
    pasteByHand = true;
  }

  if (autoPaste && ownWindowIsFrontmost()) {
    // Our own window has the focus: a synthetic paste would land in Voxlet
    // itself, and reading our own accessibility tree from the GUI thread
    // waits on ourselves until it times out. The result stays in the result
    // card and goes to the clipboard instead.
    log(LogLevel::INFO, LogCategory::App, "Voxlet is frontmost: result left on the clipboard, not pasted");
    autoPaste = false;
    autoCopy = true;
  }

  if (autoCopy || pasteByHand) {
    if (!attachments)
      VoxletPasteMetadata::writeText(pasteboard, text, VoxletPasteMetadata::current(false, duration, main_.clock().now()));
    else
      VoxletPasteMetadata::writeRich(pasteboard, richOf(contextStream_->exportHTML(items)), duration, imageReader());
  }
  if (autoPaste) {
    const std::string bundleId = frontmostBundleId();
    UserPasteboard user = UserPasteboard::leave;
    if (attachments) {
      const bool plain = deps_.contextDetection &&
                         deps_.contextDetection->prefersPlainText(deps_.contextDetection->detectFrontmostApp().first);
      if (plain) {
        pasteboard.clearContents();
        pasteboard.setString(contextStream_->exportText(items).text);
      } else {
        VoxletPasteMetadata::writeRich(pasteboard, richOf(contextStream_->exportInlineHTML(items)), duration, imageReader());
      }
    } else if (!autoCopy) {
      // Paste without copy: the focused application must receive our text,
      // not whatever the pasteboard held; the user's contents come back after.
      user = UserPasteboard::restore;
    }
    std::optional<RichPasteContent> full;
    if (attachments) full = richOf(contextStream_->exportHTML(items));
    spawn(main_, deliverPaste(text, bundleId, std::move(full), duration, user, main_.clock().monotonicNow()));
  }
  if (pasteByHand) {
    log(LogLevel::INFO, LogCategory::App, kCopiedPressPaste);
    if (deps_.panels) deps_.panels->updateStatus(kCopiedPressPaste);
  }
  if (deps_.panels) deps_.panels->hideContextStrip();
  restoreAfterDelivery();
}

Task<void> AppState::deliverPaste(std::string text, std::string bundleId, std::optional<RichPasteContent> full,
                                  double duration, UserPasteboard user, SteadyTime written) {
  std::weak_ptr<AppState*> weak = alive_;
  std::optional<std::vector<PasteboardItem>> previous;
  if (user == UserPasteboard::restore) {
    // Reading another application's content waits on it: off the main thread.
    previous = co_await deps_.pasteboard->readItems();
    auto self = weak.lock();
    if (!self || !*self) co_return;
    VoxletPasteMetadata::writeText(*deps_.pasteboard, text,
                                   VoxletPasteMetadata::current(false, duration, main_.clock().now()));
    written = main_.clock().monotonicNow();
  }
  TransformationTracker::InsertionPoint point;
  // Where the paste lands is asked off the main thread: the focused
  // application may take seconds to answer, and the window must not wait.
  if (deps_.tracker) {
    auto captured = co_await deps_.tracker->captureInsertionPointOffMain();
    point = std::move(captured);
    auto self = weak.lock();
    if (!self || !*self) co_return;
  }
  Pasteboard& pasteboard = *deps_.pasteboard;
  // The pasteboard's settling time runs while the application answers.
  auto withheld = std::make_shared<bool>(false);
  deps_.pasteService->paste(PasteService::kPasteDelay - (main_.clock().monotonicNow() - written),
                            [weak, withheld](bool pasted) {
                              auto self = weak.lock();
                              if (pasted || !self || !*self) return;
                              // The text is safe on the clipboard; the user pastes it.
                              *withheld = true;
                              log(LogLevel::INFO, LogCategory::App, kCopiedPressPaste);
                              if ((*self)->deps_.panels) (*self)->deps_.panels->updateStatus(kCopiedPressPaste);
                            });
  if (deps_.tracker) deps_.tracker->recordPaste(text, point.location, point.element, bundleId);
  if (full) {
    main_.postAfter(300ms, [weak, full = std::move(*full), duration] {
      auto self = weak.lock();
      if (!self || !*self) return;
      VoxletPasteMetadata::writeRich(*(*self)->deps_.pasteboard, full, duration, (*self)->imageReader());
    });
  }
  if (previous) {
    const int64_t ours = pasteboard.changeCount();
    main_.postAfter(500ms, [weak, previous = std::move(*previous), ours, withheld]() mutable {
      auto self = weak.lock();
      if (!self || !*self || *withheld) return;
      Pasteboard& pb = *(*self)->deps_.pasteboard;
      if (pb.changeCount() != ours) return;  // someone wrote since: leave theirs
      if (previous.empty()) pb.clearContents();
      else pb.writeItems(std::move(previous));
    });
  }
}

void AppState::restoreAfterDelivery() {
  std::weak_ptr<AppState*> weak = alive_;
  main_.postAfter(500ms, [weak] {
    auto self = weak.lock();
    if (!self || !*self) return;
    if ((*self)->deps_.panels) (*self)->deps_.panels->updateIcon(false);
    (*self)->resumeMediaIfPaused();
  });
}

}  // namespace voxlet

// --- system audio and meeting mode ----------------------------------------------

namespace voxlet {

void AppState::systemAudioDebugLog(const std::string& message) const {
  const std::filesystem::path path =
      deps_.systemAudioDebugLog.empty() ? paths::voxletDirectory() / "system-audio-debug.log" : deps_.systemAudioDebugLog;
  const std::time_t now = std::chrono::system_clock::to_time_t(main_.clock().now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char date[40];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S +0000", &utc);
  // The folder is not created here: without it the line is lost.
  std::ofstream out(path, std::ios::app | std::ios::binary);
  if (out) out << date << ": " << message << '\n';
}

std::optional<std::string> AppState::systemAudioRecordIdString() const {
  if (!currentSystemAudioRecordId_) return std::nullopt;
  return currentSystemAudioRecordId_->uuidString();
}

Task<void> AppState::initializeSystemAudio() {
  if (isInitializingSystemAudio_ || systemAudioService_ || !deps_.makeSystemAudioService) co_return;
  std::weak_ptr<AppState*> weak = alive_;
  isInitializingSystemAudio_ = true;
  systemAudioDebugLog("initializeSystemAudio: starting...");
  auto service = deps_.makeSystemAudioService();
  Status status = co_await service->initialize();
  if (weak.expired()) co_return;
  if (status.ok()) {
    systemAudioService_ = std::move(service);
    isSystemAudioReady = true;
    setupSystemAudioCallbacks(*systemAudioService_);
    systemAudioDebugLog("initializeSystemAudio: SUCCESS");
    log(LogLevel::INFO, LogCategory::SystemAudio, "System audio initialized");
  } else {
    isSystemAudioReady = false;
    systemAudioDebugLog("initializeSystemAudio: FAILED - " + status.error().message);
    std::printf("Failed to initialize system audio: %s\n", status.error().message.c_str());
    log(LogLevel::ERROR, LogCategory::SystemAudio, "Failed to initialize system audio: " + status.error().message);
  }
  isInitializingSystemAudio_ = false;
}

void AppState::setupSystemAudioCallbacks(SystemAudioTranscriptionService& service) {
  std::weak_ptr<AppState*> weak = alive_;
  service.onSegmentTranscribed = [weak](const std::string& text, int64_t startMs, int64_t endMs, int speaker,
                                        const std::optional<std::vector<SpeakerTimelineEntry>>& timeline) {
    auto* self = lock(weak);
    if (!self || !self->deps_.plugins) return;
    self->deps_.plugins->broadcastIntermediateText(text, "system", startMs, endMs,
                                                   speaker >= 0 ? std::optional<int>(speaker) : std::nullopt, timeline,
                                                   self->systemAudioRecordIdString());
  };
  service.onMeetingActivityDetected = [weak] {
    auto* self = lock(weak);
    if (self && self->state.get().is(RecordingState::Kind::recording)) self->enableMeetingMode();
  };
}

Task<void> AppState::startSystemAudioCapture() {
  if (isStartingSystemAudio_) co_return;
  std::weak_ptr<AppState*> weak = alive_;
  isStartingSystemAudio_ = true;
  if (!systemAudioService_) {
    co_await initializeSystemAudio();
    if (weak.expired()) co_return;
    if (!systemAudioService_) {
      systemAudioDebugLog("startSystemAudioCapture: service is nil after init");
      isStartingSystemAudio_ = false;
      co_return;
    }
  }
  if (systemAudioService_->isActive.get()) {
    isStartingSystemAudio_ = false;
    co_return;
  }
  systemAudioDebugLog("startSystemAudioCapture: starting capture...");
  Status started = co_await systemAudioService_->start();
  if (weak.expired()) co_return;
  isStartingSystemAudio_ = false;
  if (started.ok()) {
    currentSystemAudioRecordId_ = Uuid::random();
    systemAudioDebugLog(std::string("startSystemAudioCapture: capture started, isActive=") +
                        (systemAudioService_->isActive.get() ? "true" : "false"));
    if (deps_.plugins) deps_.plugins->broadcastStateChanged("started", std::nullopt, "system", systemAudioRecordIdString());
  } else {
    systemAudioDebugLog("startSystemAudioCapture: FAILED - " + started.error().message);
    std::printf("Failed to start system audio capture: %s\n", started.error().message.c_str());
    log(LogLevel::ERROR, LogCategory::SystemAudio, "Failed to start system audio capture: " + started.error().message);
    if (deps_.plugins) deps_.plugins->broadcastStateChanged("error", started.error().message, "system", std::nullopt);
  }
}

Task<void> AppState::stopSystemAudioCapture() {
  std::weak_ptr<AppState*> weak = alive_;
  Completion<Unit> stopped;
  systemAudioStopped_ = stopped;
  // The id of the capture this stop ends: a capture started meanwhile keeps its own.
  const auto stoppedId = currentSystemAudioRecordId_;
  const auto id = systemAudioRecordIdString();
  if (systemAudioService_) {
    co_await systemAudioService_->stop();
    if (weak.expired()) co_return;
  }
  if (currentSystemAudioRecordId_ == stoppedId) currentSystemAudioRecordId_.reset();
  if (deps_.plugins) {
    if (systemAudioService_ && !systemAudioService_->transcribedText.get().empty())
      deps_.plugins->broadcastTranscriptionComplete(systemAudioService_->transcribedText.get(), std::nullopt, "system", id);
    deps_.plugins->broadcastStateChanged("stopped", std::nullopt, "system", id);
  }
  stopped.resolve(Unit{});
}

void AppState::enableMeetingMode() {
  if (isMeetingMode.get()) return;
  isMeetingMode = true;
  std::weak_ptr<AppState*> weak = alive_;
  auto applyMeetingChunks = [this, weak](StreamingTranscriptionService* service) {
    if (!service) return;
    service->transcriptionChunkDuration = 2.0;
    main_.post([weak, service] {
      if (lock(weak)) service->applyChunkDuration();
    });
  };
  applyMeetingChunks(streamingService_.get());
  if (systemAudioService_) applyMeetingChunks(systemAudioService_->streamingService());
  deps_.audioRecorder->enableSoftwareAEC();
  if (systemAudioService_) {
    // On the system-audio queue: the recorder's gate is an atomic pointer and
    // the gate locks its reference, so the capture order is kept.
    AudioRecorder* recorder = deps_.audioRecorder;
    systemAudioService_->setOnRawAudioChunk([recorder](const std::vector<float>& chunk) {
      if (auto gate = recorder->softwareAEC()) gate->appendReference(chunk);
    });
  }
  spawn(main_, prepareMeetingSegmentation());
  if (deps_.plugins) deps_.plugins->broadcastModeChanged("meeting");
  log(LogLevel::INFO, LogCategory::App, "Meeting mode activated — chunk duration 2s, software AEC, segmentation on");
}

Task<void> AppState::prepareMeetingSegmentation() {
  std::weak_ptr<AppState*> weak = alive_;
  if (deps_.speakerModel) {
    if (!deps_.speakerModel->isInstalled()) {
      Status downloaded = co_await deps_.speakerModel->downloadIfNeeded();
      if (weak.expired()) co_return;
      if (!downloaded.ok()) {
        const std::string line =
            "Speaker embedding download failed — meeting mode without speaker attribution: " + downloaded.error().message;
        std::printf("%s\n", line.c_str());
        log(LogLevel::ERROR, LogCategory::App, line);
      }
    }
    // NOTE: a meeting switched off during the download stays off, and its
    // speaker model stays unloaded (the switch-off already unloaded it).
    if (!isMeetingMode.get()) co_return;
    deps_.speakerModel->loadModel();
  }
  if (!isMeetingMode.get()) co_return;
  if (streamingService_) {
    co_await streamingService_->enableMeetingSegmentation();
    if (weak.expired()) co_return;
  }
  if (systemAudioService_ && systemAudioService_->streamingService())
    co_await systemAudioService_->streamingService()->enableMeetingSegmentation();
}

Task<void> AppState::endMeetingSegmentation() {
  std::weak_ptr<AppState*> weak = alive_;
  if (streamingService_) {
    co_await streamingService_->disableMeetingSegmentation();
    if (weak.expired()) co_return;
  }
  if (systemAudioService_ && systemAudioService_->streamingService())
    co_await systemAudioService_->streamingService()->disableMeetingSegmentation();
}

void AppState::disableMeetingMode() {
  if (!isMeetingMode.get()) return;
  isMeetingMode = false;
  const double chunkSeconds = rawValue(settings_.chunkDurationThreshold.get());
  std::weak_ptr<AppState*> weak = alive_;
  auto applySoloChunks = [this, weak, chunkSeconds](StreamingTranscriptionService* service) {
    if (!service) return;
    service->transcriptionChunkDuration = chunkSeconds;
    main_.post([weak, service] {
      if (lock(weak)) service->applyChunkDuration();
    });
  };
  applySoloChunks(streamingService_.get());
  if (systemAudioService_) applySoloChunks(systemAudioService_->streamingService());
  deps_.audioRecorder->disableSoftwareAEC();
  if (systemAudioService_) systemAudioService_->setOnRawAudioChunk(nullptr);
  spawn(main_, endMeetingSegmentation());
  if (deps_.speakerModel) deps_.speakerModel->unloadModel();
  if (deps_.plugins) deps_.plugins->broadcastModeChanged("solo");
  log(LogLevel::INFO, LogCategory::App,
      "Meeting mode deactivated — chunk duration " + shortestDecimal(chunkSeconds) + "s, segmentation off");
}

void AppState::broadcastMeetingTranscript(const std::optional<std::string>& recordingId, double duration) {
  std::vector<StreamingTranscriptionService::TimestampedSegment> mic;
  if (streamingService_) mic = streamingService_->timestampedSegments();
  std::vector<StreamingTranscriptionService::TimestampedSegment> system;
  if (systemAudioService_) system = systemAudioService_->transcribedSegments.get();
  auto merged = mergeMeetingTranscript(mic, system);
  if (merged.empty() || !deps_.plugins) return;
  deps_.plugins->broadcastMeetingTranscriptComplete(merged, recordingId, duration);
  log(LogLevel::INFO, LogCategory::App,
      "Meeting transcript broadcast: " + std::to_string(merged.size()) + " segments (" + std::to_string(mic.size()) +
          " mic, " + std::to_string(system.size()) + " system)");
}

}  // namespace voxlet
