#pragma once
// Meeting mode: 2 s chunks, the echo gate, speaker-labelled segmentation on
// both streams, and the merged transcript of both sides for the plugins.
// Switched by plugins; system-audio activity switches it on.
//
// Main thread only. Owned by AppState, which outlives it; the microphone's
// streaming service stays AppState's and is read through its owner.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state_dependencies.h"
#include "app/system_audio_recording.h"
#include "platform/weak_self.h"

namespace voxlet {

// Microphone then system segments, stably sorted by start: equal starts keep
// the microphone first and each list its own order.
std::vector<MeetingTranscriptSegment> mergeMeetingTranscript(
    const std::vector<StreamingTranscriptionService::TimestampedSegment>& mic,
    const std::vector<StreamingTranscriptionService::TimestampedSegment>& system);

// The meeting as History keeps it: one line per segment in time order, each
// marked by who spoke ("Me: " for the microphone, "Others: " for the system
// audio), so the row and its search hold both sides. Empty without segments.
std::string meetingHistoryText(const std::vector<MeetingTranscriptSegment>& merged);

class MeetingMode {
 public:
  // `isMeetingMode` is AppState's published flag.
  MeetingMode(const AppStateDependencies& deps, Published<bool>& isMeetingMode,
              const std::unique_ptr<StreamingTranscriptionService>& streamingService,
              SystemAudioRecording& systemAudio);
  MeetingMode(const MeetingMode&) = delete;
  MeetingMode& operator=(const MeetingMode&) = delete;

  void enableMeetingMode();
  void disableMeetingMode();
  void broadcastMeetingTranscript(const std::optional<std::string>& recordingId, double duration);
  // Both sides' text of the recording that just ended (meetingHistoryText).
  std::string historyText() const;

 private:
  Task<void> prepareMeetingSegmentation();
  Task<void> endMeetingSegmentation();

  const AppStateDependencies& deps_;
  MainExecutor& main_;
  AppSettings& settings_;
  Published<bool>& isMeetingMode_;
  const std::unique_ptr<StreamingTranscriptionService>& streamingService_;
  SystemAudioRecording& systemAudio_;
  WeakSelf<MeetingMode> alive_{this};
};

}  // namespace voxlet
