#pragma once
// The system-audio capture beside the microphone: the far side of a call,
// started with a recording when the setting is on and stopped with it. Its
// segments and its transcript reach the plugins under the capture's own
// record id; activity on it asks the road to switch meeting mode on.
//
// Main thread only. Owned by AppState, which outlives it.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state_dependencies.h"
#include "platform/weak_self.h"

namespace voxlet {

class SystemAudioRecording {
 public:
  // `isSystemAudioReady` is AppState's published flag; `onMeetingActivityDetected`
  // runs when the system stream hears a meeting.
  SystemAudioRecording(const AppStateDependencies& deps, Published<bool>& isSystemAudioReady,
                     std::function<void()> onMeetingActivityDetected);
  SystemAudioRecording(const SystemAudioRecording&) = delete;
  SystemAudioRecording& operator=(const SystemAudioRecording&) = delete;

  SystemAudioTranscriptionService* service() const { return systemAudioService_.get(); }
  Task<void> initializeSystemAudio();
  // `recordId`: the history row of the recording it goes with, if any.
  Task<void> startSystemAudioCapture(std::optional<Uuid> recordId = std::nullopt);
  Task<void> stopSystemAudioCapture();
  // The stop of the system capture under way; the meeting transcript waits
  // for it, so the far side's last words are in it.
  const std::optional<Completion<Unit>>& stopped() const { return systemAudioStopped_; }
  // The history row the latest capture was started with: the segments the
  // service holds are that recording's.
  const std::optional<Uuid>& capturedFor() const { return capturedFor_; }

 private:
  void setupSystemAudioCallbacks(SystemAudioTranscriptionService& service);
  void systemAudioDebugLog(const std::string& message) const;
  std::optional<std::string> systemAudioRecordIdString() const;

  const AppStateDependencies& deps_;
  MainExecutor& main_;
  Published<bool>& isSystemAudioReady_;
  std::function<void()> onMeetingActivityDetected_;
  std::unique_ptr<SystemAudioTranscriptionService> systemAudioService_;
  std::optional<Uuid> currentSystemAudioRecordId_;
  std::optional<Uuid> capturedFor_;
  bool isInitializingSystemAudio_ = false;
  bool isStartingSystemAudio_ = false;
  std::optional<Completion<Unit>> systemAudioStopped_;
  WeakSelf<SystemAudioRecording> alive_{this};
};

}  // namespace voxlet
