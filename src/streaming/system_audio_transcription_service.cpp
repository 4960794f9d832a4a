#include "streaming/system_audio_transcription_service.h"

#include "core/text_rules.h"
#include "platform/log.h"

namespace voxlet {

namespace {
void systemLog(LogLevel level, const std::string& message) { log(level, LogCategory::SystemAudio, message); }
}  // namespace

Error makeError(SystemAudioServiceError) { return Error("System audio transcription service not initialized", 1); }

SystemAudioTranscriptionService::SystemAudioTranscriptionService(MainExecutor& main,
                                                                 std::unique_ptr<SystemAudioRecorder> recorder,
                                                                 SettingsReader settings, StreamingFactory makeStreaming)
    : main_(main), recorder_(std::move(recorder)), settings_(std::move(settings)), makeStreaming_(std::move(makeStreaming)),
      weakSelf_(alive_.weak()) {}

SystemAudioTranscriptionService::~SystemAudioTranscriptionService() {
  // The recorder goes first: it stops the capture and drains its audio queue
  // while everything a queued chunk touches still lives.
  if (recorder_) {
    if (recorder_->isCapturing.get()) recorder_->stopCapturing();
    recorder_.reset();
  }
  alive_.reset();
  speechDurationTimer_.reset();
  audioTimeoutTimer_.cancel();
}

void SystemAudioTranscriptionService::setOnRawAudioChunk(std::function<void(const std::vector<float>&)> callback) {
  std::lock_guard lock(rawChunkMutex_);
  onRawAudioChunk_ = std::move(callback);
}

bool SystemAudioTranscriptionService::hasRawAudioChunkCallback() const {
  std::lock_guard lock(rawChunkMutex_);
  return static_cast<bool>(onRawAudioChunk_);
}

Task<Status> SystemAudioTranscriptionService::initialize() {
  auto weak = alive_.weak();
  const auto [silence, chunkSeconds] = settings_();
  streamingService_ = makeStreaming_(silence, chunkSeconds);
  Status status = co_await streamingService_->initialize();
  if (weak.expired()) co_return status;
  if (status.ok()) systemLog(LogLevel::INFO, "System audio transcription service initialized");
  co_return status;
}

void SystemAudioTranscriptionService::clearTranscription() {
  transcribedText = "";
  transcribedSegments = std::vector<Segment>{};
  segmentCount = 0;
  currentSegmentProgress = "";
  speechDetectedDuration = 0;
}

void SystemAudioTranscriptionService::wireCallbacks() {
  auto weak = alive_.weak();
  recorder_->onAudioChunk = [this](const std::vector<float>& chunk) { handleAudioChunk(chunk); };
  recorder_->onUnexpectedStop = [weak] {
    if (auto* self = lock(weak)) self->handleUnexpectedStop();
  };
  streamingService_->onSegmentTranscribed = [weak](int, const std::string& text, int64_t startMs, int64_t endMs,
                                                   int speaker,
                                                   const std::optional<std::vector<SpeakerTimelineEntry>>& timeline) {
    if (auto* self = lock(weak)) self->handleSegmentTranscribed(text, startMs, endMs, speaker, timeline);
  };
  streamingService_->onProgressUpdate = [weak](const std::string& text) {
    if (auto* self = lock(weak)) self->handleProgressUpdate(text);
  };
}

void SystemAudioTranscriptionService::detachCallbacks() {
  recorder_->onAudioChunk = nullptr;
  recorder_->onUnexpectedStop = nullptr;
  if (streamingService_) {
    streamingService_->onSegmentTranscribed = nullptr;
    streamingService_->onProgressUpdate = nullptr;
  }
}

Task<Status> SystemAudioTranscriptionService::start(std::optional<Uuid> recordId) {
  if (!streamingService_) co_return makeError(SystemAudioServiceError::notInitialized);
  auto weak = alive_.weak();
  // A stop still ending its session would detach this session's callbacks
  // when it finishes: the new session begins after it.
  while (pendingStop_ && !pendingStop_->isResolved()) {
    Completion<Unit> stopped = *pendingStop_;
    co_await stopped;
    if (weak.expired()) co_return Error("gone");
  }
  if (!streamingService_) co_return makeError(SystemAudioServiceError::notInitialized);
  clearTranscription();
  error = std::nullopt;
  isSpeechDetected = false;
  speechDetectedDuration = 0;
  accumulatedSpeechDuration_ = 0;
  meetingModeSignaled_ = false;
  faultWithoutAudio_ = false;
  co_await streamingService_->startSession(recordId);
  if (weak.expired()) co_return Error("gone");
  startSpeechDurationTimer();
  wireCallbacks();
  Status started = recorder_->startCapturing();
  if (!started.ok()) {
    error = started.error().message;
    if (streamingService_) streamingService_->abandonSession();
    co_return started.error();
  }
  isActive = true;
  isCapturing = true;
  systemLog(LogLevel::INFO, "System audio capture started");
  co_return Status::success();
}

// On the recorder's audio queue.
void SystemAudioTranscriptionService::handleAudioChunk(const std::vector<float>& chunk) {
  {
    std::lock_guard lock(rawChunkMutex_);
    if (onRawAudioChunk_) onRawAudioChunk_(chunk);
  }
  main_.post([weak = weakSelf_, chunk] {
    if (auto* self = lock(weak)) spawn(self->main_, self->processChunk(chunk));
  });
}

Task<void> SystemAudioTranscriptionService::processChunk(std::vector<float> chunk) {
  if (!isActive.get()) co_return;
  auto weak = alive_.weak();
  faultWithoutAudio_ = false;
  resetAudioTimeout();
  const bool wasSpeech = isSpeechDetected.get();
  const double seconds = static_cast<double>(chunk.size()) / 16000.0;
  bool nowSpeech = false;
  if (auto* service = streamingService_.get()) {
    Status processed = co_await service->processAudio(std::move(chunk));
    if (weak.expired() || !processed.ok()) co_return;
    if (!streamingService_) co_return;
    nowSpeech = streamingService_->isSpeechDetected.get();
  }
  if (nowSpeech != isSpeechDetected.get()) isSpeechDetected = nowSpeech;

  const SteadyTime now = main_.clock().monotonicNow();
  if (nowSpeech) {
    accumulatedSpeechDuration_ += seconds;
    if (!wasSpeech) {
      utteranceStartTime_ = now;
    } else if (!meetingModeSignaled_ && utteranceStartTime_ && toSeconds(now - *utteranceStartTime_) >= meetingRunSeconds &&
               accumulatedSpeechDuration_ >= meetingSpeechSeconds) {
      meetingModeSignaled_ = true;
      if (onMeetingActivityDetected) onMeetingActivityDetected();
    }
  } else if (wasSpeech) {
    utteranceStartTime_.reset();
  }
}

void SystemAudioTranscriptionService::resetAudioTimeout() {
  if (!isReceivingAudio.get()) isReceivingAudio = true;
  audioTimeoutTimer_.cancel();
  auto weak = alive_.weak();
  audioTimeoutTimer_ = main_.postAfter(audioTimeout, [weak] {
    if (auto* self = lock(weak)) self->handleAudioTimeout();
  });
}

void SystemAudioTranscriptionService::handleAudioTimeout() {
  isReceivingAudio = false;
  isSpeechDetected = false;
}

void SystemAudioTranscriptionService::startSpeechDurationTimer() {
  auto weak = alive_.weak();
  speechDurationTimer_ = std::make_unique<RepeatingTimer>(main_, speechDurationInterval, [weak] {
    if (auto* self = lock(weak)) self->updateSpeechDuration();
  });
  speechDurationTimer_->start();
}

void SystemAudioTranscriptionService::updateSpeechDuration() {
  if (!isActive.get() || !streamingService_) return;
  const auto& vad = streamingService_->vadProgress();
  speechDetectedDuration = vad.totalSpeechDuration + static_cast<double>(vad.speechSampleCount) / 16000.0;
}

void SystemAudioTranscriptionService::handleSegmentTranscribed(
    const std::string& text, int64_t startMs, int64_t endMs, int speakerIndex,
    const std::optional<std::vector<SpeakerTimelineEntry>>& timeline) {
  const std::string trimmed(trimmingWhitespaceAndNewlines(text));
  if (trimmed.empty()) return;
  auto segments = transcribedSegments.get();
  segments.push_back({startMs, endMs, trimmed, speakerIndex});
  std::string joined;
  for (const auto& s : segments) {
    if (!joined.empty()) joined += ' ';
    joined += s.text;
  }
  transcribedSegments = std::move(segments);
  transcribedText = joined;
  segmentCount = segmentCount.get() + 1;
  currentSegmentProgress = "";
  if (onSegmentTranscribed) onSegmentTranscribed(trimmed, startMs, endMs, speakerIndex, timeline);
}

void SystemAudioTranscriptionService::handleProgressUpdate(const std::string& text) {
  currentSegmentProgress = text;
  if (!text.empty() && onIntermediateProgress) onIntermediateProgress(text);
}

void SystemAudioTranscriptionService::handleUnexpectedStop() {
  if (!isActive.get()) return;
  systemLog(LogLevel::WARN, "Unexpected stream stop, attempting reconnect in 2s...");
  error = std::string("Stream interrupted, reconnecting...");
  isCapturing = false;
  faultWithoutAudio_ = true;
  spawn(main_, attemptReconnect(++reconnectAttempt_));
}

// A sound server that restarts comes back after a while: the capture is
// tried again every reconnectDelay for as long as it is wanted.
Task<void> SystemAudioTranscriptionService::attemptReconnect(uint64_t attempt) {
  auto weak = alive_.weak();
  for (;;) {
    co_await sleepFor(main_, reconnectDelay);
    if (weak.expired() || attempt != reconnectAttempt_ || !isActive.get()) co_return;
    Status started = recorder_->startCapturing();
    if (started.ok()) {
      isCapturing = true;
      error = std::nullopt;
      systemLog(LogLevel::INFO, "Reconnected successfully");
      co_return;
    }
    error = "Reconnection failed: " + started.error().message;
    systemLog(LogLevel::ERROR, "Reconnection failed: " + started.error().message);
  }
}

Task<void> SystemAudioTranscriptionService::stop() {
  auto weak = alive_.weak();
  Completion<Unit> stopped;
  pendingStop_ = stopped;
  isActive = false;
  isReceivingAudio = false;
  isSpeechDetected = false;
  utteranceStartTime_.reset();
  meetingModeSignaled_ = false;
  speechDurationTimer_.reset();
  audioTimeoutTimer_.cancel();
  ++reconnectAttempt_;
  if (recorder_->isCapturing.get()) recorder_->stopCapturing();
  isCapturing = false;
  if (auto* service = streamingService_.get()) {
    std::string finalText = co_await service->endSession();
    if (weak.expired()) co_return;
    if (transcribedText.get().empty()) {
      const int64_t nowMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(main_.clock().now().time_since_epoch()).count();
      handleSegmentTranscribed(finalText, nowMs, nowMs, -1, std::nullopt);
    }
  }
  detachCallbacks();
  currentSegmentProgress = "";
  systemLog(LogLevel::INFO, "System audio capture stopped");
  stopped.resolve(Unit{});
}

void SystemAudioTranscriptionService::cleanup() {
  ++reconnectAttempt_;
  audioTimeoutTimer_.cancel();
  speechDurationTimer_.reset();
  isReceivingAudio = false;
  isSpeechDetected = false;
  if (isActive.get()) spawn(main_, stop());
  if (recorder_->isCapturing.get()) recorder_->stopCapturing();
  // NOTE: kept alive, not destroyed: a stop already under way may still be
  // awaiting the session's end inside it.
  retiredStreaming_ = std::move(streamingService_);
  systemLog(LogLevel::INFO, "System audio service cleaned up");
}

}  // namespace voxlet
