#include "app/system_audio_recording.h"

#include <ctime>
#include <fstream>

#include "platform/log.h"
#include "platform/paths.h"

namespace voxlet {

SystemAudioRecording::SystemAudioRecording(const AppStateDependencies& deps, Published<bool>& isSystemAudioReady,
                                       std::function<void()> onMeetingActivityDetected)
    : deps_(deps),
      main_(*deps.main),
      isSystemAudioReady_(isSystemAudioReady),
      onMeetingActivityDetected_(std::move(onMeetingActivityDetected)) {}

void SystemAudioRecording::systemAudioDebugLog(const std::string& message) const {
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

std::optional<std::string> SystemAudioRecording::systemAudioRecordIdString() const {
  if (!currentSystemAudioRecordId_) return std::nullopt;
  return currentSystemAudioRecordId_->uuidString();
}

Task<void> SystemAudioRecording::initializeSystemAudio() {
  if (isInitializingSystemAudio_ || systemAudioService_ || !deps_.makeSystemAudioService) co_return;
  std::weak_ptr<SystemAudioRecording*> weak = alive_;
  isInitializingSystemAudio_ = true;
  systemAudioDebugLog("initializeSystemAudio: starting...");
  auto service = deps_.makeSystemAudioService();
  Status status = co_await service->initialize();
  if (weak.expired()) co_return;
  if (status.ok()) {
    systemAudioService_ = std::move(service);
    isSystemAudioReady_ = true;
    setupSystemAudioCallbacks(*systemAudioService_);
    systemAudioDebugLog("initializeSystemAudio: SUCCESS");
    log(LogLevel::INFO, LogCategory::SystemAudio, "System audio initialized");
  } else {
    isSystemAudioReady_ = false;
    systemAudioDebugLog("initializeSystemAudio: FAILED - " + status.error().message);
    std::printf("Failed to initialize system audio: %s\n", status.error().message.c_str());
    log(LogLevel::ERROR, LogCategory::SystemAudio, "Failed to initialize system audio: " + status.error().message);
  }
  isInitializingSystemAudio_ = false;
}

void SystemAudioRecording::setupSystemAudioCallbacks(SystemAudioTranscriptionService& service) {
  std::weak_ptr<SystemAudioRecording*> weak = alive_;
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
    if (self && self->onMeetingActivityDetected_) self->onMeetingActivityDetected_();
  };
}

Task<void> SystemAudioRecording::startSystemAudioCapture(std::optional<Uuid> recordId) {
  if (isStartingSystemAudio_) co_return;
  std::weak_ptr<SystemAudioRecording*> weak = alive_;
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
  // start() clears what an earlier capture heard: from here on the service's
  // segments are none of another row's.
  capturedFor_ = recordId;
  Status started = co_await systemAudioService_->start(recordId);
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

Task<void> SystemAudioRecording::stopSystemAudioCapture() {
  std::weak_ptr<SystemAudioRecording*> weak = alive_;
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

}  // namespace voxlet
