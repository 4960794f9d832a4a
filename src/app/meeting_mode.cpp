#include "app/meeting_mode.h"

#include <algorithm>

#include "core/text_rules.h"
#include "platform/log.h"

namespace voxlet {

std::vector<MeetingTranscriptSegment> mergeMeetingTranscript(
    const std::vector<StreamingTranscriptionService::TimestampedSegment>& mic,
    const std::vector<StreamingTranscriptionService::TimestampedSegment>& system) {
  std::vector<MeetingTranscriptSegment> merged;
  for (const auto& s : mic) merged.push_back({"mic", s.text, s.startMs, s.endMs, s.speakerIndex});
  for (const auto& s : system) merged.push_back({"system", s.text, s.startMs, s.endMs, s.speakerIndex});
  std::stable_sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) {
    return a.startMs != b.startMs ? a.startMs < b.startMs : a.endMs < b.endMs;
  });
  return merged;
}

std::string meetingHistoryText(const std::vector<MeetingTranscriptSegment>& merged) {
  std::string text;
  for (const auto& segment : merged) {
    if (!text.empty()) text += '\n';
    text += segment.source == "mic" ? "Me: " : "Others: ";
    text += segment.text;
  }
  return text;
}

MeetingMode::MeetingMode(const AppStateDependencies& deps, Published<bool>& isMeetingMode,
                         const std::unique_ptr<StreamingTranscriptionService>& streamingService,
                         SystemAudioRecording& systemAudio)
    : deps_(deps),
      main_(*deps.main),
      settings_(*deps.settings),
      isMeetingMode_(isMeetingMode),
      streamingService_(streamingService),
      systemAudio_(systemAudio) {}

void MeetingMode::enableMeetingMode() {
  if (isMeetingMode_.get()) return;
  isMeetingMode_ = true;
  std::weak_ptr<MeetingMode*> weak = alive_;
  auto applyMeetingChunks = [this, weak](StreamingTranscriptionService* service) {
    if (!service) return;
    service->transcriptionChunkDuration = 2.0;
    main_.post([weak, service] {
      if (lock(weak)) service->applyChunkDuration();
    });
  };
  applyMeetingChunks(streamingService_.get());
  if (systemAudio_.service()) applyMeetingChunks(systemAudio_.service()->streamingService());
  deps_.audioRecorder->enableSoftwareAEC();
  if (systemAudio_.service()) {
    // On the system-audio queue: the recorder's gate is an atomic pointer and
    // the gate locks its reference, so the capture order is kept.
    AudioRecorder* recorder = deps_.audioRecorder;
    systemAudio_.service()->setOnRawAudioChunk([recorder](const std::vector<float>& chunk) {
      if (auto gate = recorder->softwareAEC()) gate->appendReference(chunk);
    });
  }
  spawn(main_, prepareMeetingSegmentation());
  if (deps_.plugins) deps_.plugins->broadcastModeChanged("meeting");
  log(LogLevel::INFO, LogCategory::App, "Meeting mode activated — chunk duration 2s, software AEC, segmentation on");
}

Task<void> MeetingMode::prepareMeetingSegmentation() {
  std::weak_ptr<MeetingMode*> weak = alive_;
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
    if (!isMeetingMode_.get()) co_return;
    deps_.speakerModel->loadModel();
  }
  if (!isMeetingMode_.get()) co_return;
  pairTurns();
  if (streamingService_) {
    co_await streamingService_->enableMeetingSegmentation();
    if (weak.expired()) co_return;
  }
  if (systemAudio_.service() && systemAudio_.service()->streamingService())
    co_await systemAudio_.service()->streamingService()->enableMeetingSegmentation();
}

StreamingTranscriptionService* MeetingMode::othersStream() const {
  return systemAudio_.service() ? systemAudio_.service()->streamingService() : nullptr;
}

// Each side's speech start ends the other's open segment. The streams are
// looked up at each start: either may be replaced while the meeting runs.
void MeetingMode::pairTurns() {
  std::weak_ptr<MeetingMode*> weak = alive_;
  if (streamingService_)
    streamingService_->onMeetingTurnStarted = [weak](SteadyTime speechStart) {
      auto* self = lock(weak);
      if (auto* others = self ? self->othersStream() : nullptr) others->endTurnBefore(speechStart);
    };
  if (auto* others = othersStream())
    others->onMeetingTurnStarted = [weak](SteadyTime speechStart) {
      auto* self = lock(weak);
      if (self && self->streamingService_) self->streamingService_->endTurnBefore(speechStart);
    };
}

Task<void> MeetingMode::endMeetingSegmentation() {
  std::weak_ptr<MeetingMode*> weak = alive_;
  if (streamingService_) streamingService_->onMeetingTurnStarted = nullptr;
  if (auto* others = othersStream()) others->onMeetingTurnStarted = nullptr;
  if (streamingService_) {
    co_await streamingService_->disableMeetingSegmentation();
    if (weak.expired()) co_return;
  }
  if (systemAudio_.service() && systemAudio_.service()->streamingService())
    co_await systemAudio_.service()->streamingService()->disableMeetingSegmentation();
}

void MeetingMode::disableMeetingMode() {
  if (!isMeetingMode_.get()) return;
  isMeetingMode_ = false;
  const double chunkSeconds = rawValue(settings_.chunkDurationThreshold.get());
  std::weak_ptr<MeetingMode*> weak = alive_;
  auto applySoloChunks = [this, weak, chunkSeconds](StreamingTranscriptionService* service) {
    if (!service) return;
    service->transcriptionChunkDuration = chunkSeconds;
    main_.post([weak, service] {
      if (lock(weak)) service->applyChunkDuration();
    });
  };
  applySoloChunks(streamingService_.get());
  if (systemAudio_.service()) applySoloChunks(systemAudio_.service()->streamingService());
  deps_.audioRecorder->disableSoftwareAEC();
  if (systemAudio_.service()) systemAudio_.service()->setOnRawAudioChunk(nullptr);
  spawn(main_, endMeetingSegmentation());
  if (deps_.speakerModel) deps_.speakerModel->unloadModel();
  if (deps_.plugins) deps_.plugins->broadcastModeChanged("solo");
  log(LogLevel::INFO, LogCategory::App,
      "Meeting mode deactivated — chunk duration " + shortestDecimal(chunkSeconds) + "s, segmentation off");
}

void MeetingMode::recordingEnded(const std::optional<Uuid>& row, const std::string& dictation,
                                 int64_t dictationStartMs) {
  ended_ = {row, dictation, dictationStartMs};
}

std::vector<StreamingTranscriptionService::TimestampedSegment> MeetingMode::userSide(
    const std::optional<Uuid>& row) const {
  std::vector<StreamingTranscriptionService::TimestampedSegment> mic;
  if (streamingService_) mic = streamingService_->timestampedSegments();
  // NOTE: a recording transcribed whole (the short road, taken also when the
  // meeting came on before its segmenter) left no segment in the stream.
  if (mic.empty() && row == ended_.row) {
    const std::string words(trimmingWhitespaceAndNewlines(ended_.dictation));
    if (!words.empty()) mic.push_back({ended_.dictationStartMs, ended_.dictationStartMs, words, -1});
  }
  return mic;
}

std::vector<StreamingTranscriptionService::TimestampedSegment> MeetingMode::othersSide(
    const std::optional<Uuid>& row) const {
  // The service keeps what its latest capture heard, which may be another
  // recording's when this one had none.
  if (!systemAudio_.service() || !row || systemAudio_.capturedFor() != row) return {};
  return systemAudio_.service()->transcribedSegments.get();
}

std::string MeetingMode::historyText() const {
  const auto others = othersSide(ended_.row);
  if (!isMeetingMode_.get() && others.empty()) return ended_.dictation;
  std::string text = meetingHistoryText(mergeMeetingTranscript(userSide(ended_.row), others));
  return text.empty() ? ended_.dictation : text;
}

void MeetingMode::broadcastMeetingTranscript(const std::optional<std::string>& recordingId, double duration) {
  std::optional<Uuid> row;
  if (ended_.row && recordingId == ended_.row->uuidString()) row = ended_.row;
  const auto mic = userSide(row);
  // The same two sides as the row's, or a plugin is sent another recording's words.
  const auto system = othersSide(row);
  auto merged = mergeMeetingTranscript(mic, system);
  if (merged.empty() || !deps_.plugins) return;
  deps_.plugins->broadcastMeetingTranscriptComplete(merged, recordingId, duration);
  log(LogLevel::INFO, LogCategory::App,
      "Meeting transcript broadcast: " + std::to_string(merged.size()) + " segments (" + std::to_string(mic.size()) +
          " mic, " + std::to_string(system.size()) + " system)");
}

}  // namespace voxlet
