#pragma once
// Transcribes what other applications play (the far side of a call) while a
// recording runs: a system-audio recorder feeds a streaming service of its
// own, whose finished segments are published and handed to the owner. Every
// raw chunk also goes to the owner (the echo gate's reference in meetings),
// and sustained speech in the system audio is reported once per capture as
// meeting activity.
//
// Thread-safety: main executor, except the raw-chunk callback, which runs on
// the recorder's audio queue; rawChunkMutex_ guards it against being swapped
// from the main thread meanwhile. Ownership: owns its recorder and its
// streaming service; callbacks into it hold it weakly.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/system_audio_recorder.h"
#include "platform/async/executor.h"
#include "platform/async/task.h"
#include "platform/async/timer.h"
#include "platform/observable.h"
#include "platform/result.h"
#include "platform/weak_self.h"
#include "streaming/streaming_transcription_service.h"

namespace voxlet {

enum class SystemAudioServiceError { notInitialized };
Error makeError(SystemAudioServiceError error);

class SystemAudioTranscriptionService {
 public:
  using Segment = StreamingTranscriptionService::TimestampedSegment;
  using StreamingFactory =
      std::function<std::unique_ptr<StreamingTranscriptionService>(double silenceThreshold, double chunkSeconds)>;
  // The silence threshold and chunk seconds of the settings, read at initialize().
  using SettingsReader = std::function<std::pair<double, double>()>;

  static constexpr Duration audioTimeout = 1500ms;
  static constexpr Duration speechDurationInterval = 250ms;
  static constexpr Duration reconnectDelay = 2s;
  static constexpr double meetingSpeechSeconds = 10.0;
  static constexpr double meetingRunSeconds = 2.0;

  SystemAudioTranscriptionService(MainExecutor& main, std::unique_ptr<SystemAudioRecorder> recorder,
                                  SettingsReader settings, StreamingFactory makeStreaming);
  ~SystemAudioTranscriptionService();
  SystemAudioTranscriptionService(const SystemAudioTranscriptionService&) = delete;
  SystemAudioTranscriptionService& operator=(const SystemAudioTranscriptionService&) = delete;

  Task<Status> initialize();
  // A start made while a stop is still ending its session waits for that stop.
  // `recordId`: the history row its audio belongs to, if any.
  Task<Status> start(std::optional<Uuid> recordId = std::nullopt);
  Task<void> stop();
  void cleanup();
  void clearTranscription();

  Published<bool> isActive{false};
  Published<std::string> transcribedText;
  Published<std::vector<Segment>> transcribedSegments;
  Published<bool> isCapturing{false};
  Published<std::string> currentSegmentProgress;
  Published<std::optional<std::string>> error;
  Published<int> segmentCount{0};
  Published<bool> isReceivingAudio{false};
  Published<bool> isSpeechDetected{false};
  Published<double> speechDetectedDuration{0};

  std::function<void(const std::string& text, int64_t startMs, int64_t endMs, int speakerIndex,
                     const std::optional<std::vector<SpeakerTimelineEntry>>& timeline)>
      onSegmentTranscribed;
  std::function<void(const std::string&)> onIntermediateProgress;
  std::function<void()> onMeetingActivityDetected;
  // Called on the audio queue with every chunk; null to stop the feed.
  void setOnRawAudioChunk(std::function<void(const std::vector<float>&)> callback);
  bool hasRawAudioChunkCallback() const;

  // The capture broke during this capture and no audio has come since:
  // whatever was said after the fault was not heard.
  bool capturedNothingSinceFault() const { return faultWithoutAudio_; }

  StreamingTranscriptionService* streamingService() { return streamingService_.get(); }
  SystemAudioRecorder& systemAudioRecorder() { return *recorder_; }

  // The recorder's chunk path (public so tests drive it without a capture).
  void handleAudioChunk(const std::vector<float>& chunk);
  void handleUnexpectedStop();

 private:
  Task<void> processChunk(std::vector<float> chunk);
  void resetAudioTimeout();
  void handleAudioTimeout();
  void startSpeechDurationTimer();
  void updateSpeechDuration();
  void handleSegmentTranscribed(const std::string& text, int64_t startMs, int64_t endMs, int speakerIndex,
                                const std::optional<std::vector<SpeakerTimelineEntry>>& timeline);
  void handleProgressUpdate(const std::string& text);
  Task<void> attemptReconnect(uint64_t attempt);
  void wireCallbacks();
  void detachCallbacks();

  MainExecutor& main_;
  std::unique_ptr<SystemAudioRecorder> recorder_;
  SettingsReader settings_;
  StreamingFactory makeStreaming_;
  std::unique_ptr<StreamingTranscriptionService> streamingService_;
  std::unique_ptr<StreamingTranscriptionService> retiredStreaming_;  // after cleanup()
  mutable std::mutex rawChunkMutex_;
  std::function<void(const std::vector<float>&)> onRawAudioChunk_;  // guarded by rawChunkMutex_
  TimerHandle audioTimeoutTimer_;
  std::unique_ptr<RepeatingTimer> speechDurationTimer_;
  std::optional<Completion<Unit>> pendingStop_;  // the latest stop; a start waits until it is resolved
  uint64_t reconnectAttempt_ = 0;  // a newer number cancels the pending attempt
  bool faultWithoutAudio_ = false;
  std::optional<SteadyTime> utteranceStartTime_;
  bool meetingModeSignaled_ = false;
  double accumulatedSpeechDuration_ = 0;
  WeakSelf<SystemAudioTranscriptionService> alive_{this};
  // Copied on the audio queue (alive_ itself is reset on the main thread).
  const std::weak_ptr<SystemAudioTranscriptionService*> weakSelf_;
};

}  // namespace voxlet
