#pragma once
// Meeting mode: 2 s chunks, the echo gate, speaker-labelled segmentation on
// both streams, each side's speech start passed to the other (where it ends
// the other's open segment), and the merged transcript of both sides for the
// plugins. Switched by plugins; system-audio activity switches it on.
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

// Microphone then system segments in the order of the turns: by when their
// speech began, then by when it ended; segments equal in both keep the
// microphone first and each list its own order.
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
  // The recording of `row` ended with `dictation`, the user's text. When the
  // microphone's stream holds no segment of it (the speech was transcribed
  // whole), the dictation is the user's side, begun at `dictationStartMs`.
  // Said before the row is written and the end broadcast.
  void recordingEnded(const std::optional<Uuid>& row, const std::string& dictation, int64_t dictationStartMs);
  // The row's text of the recording that ended: with the meeting on, or
  // others heard in the system audio beside it, both sides, one line per
  // segment in time order (meetingHistoryText); otherwise the dictation.
  std::string historyText() const;
  // Others spoke in the system audio beside the recording that ended.
  bool othersHeard() const { return !othersSide(ended_.row).empty(); }

 private:
  Task<void> prepareMeetingSegmentation();
  Task<void> endMeetingSegmentation();
  void pairTurns();
  StreamingTranscriptionService* othersStream() const;
  std::vector<StreamingTranscriptionService::TimestampedSegment> userSide(const std::optional<Uuid>& row) const;
  std::vector<StreamingTranscriptionService::TimestampedSegment> othersSide(const std::optional<Uuid>& row) const;

  struct EndedRecording {
    std::optional<Uuid> row;
    std::string dictation;
    int64_t dictationStartMs = 0;
  };
  EndedRecording ended_;

  const AppStateDependencies& deps_;
  MainExecutor& main_;
  AppSettings& settings_;
  Published<bool>& isMeetingMode_;
  const std::unique_ptr<StreamingTranscriptionService>& streamingService_;
  SystemAudioRecording& systemAudio_;
  WeakSelf<MeetingMode> alive_{this};
};

}  // namespace voxlet
