#pragma once
// VADProcessor turns the running sample stream of one recording (16 kHz mono)
// into speech segments while the recording goes on. The stream runs through
// a streaming voice-activity detector in chunks of 4096 samples; only chunks
// scored as speech are collected, and the collected speech goes out as a
// SpeechSegment at a pause once enough of it has accumulated (or after 200 s
// without a pause). Session times are seconds since startSession() on the
// injected clock, measured once per processAudio() call.
//
// Thread-safety: none; it stands in for an actor. Every call, including the
// writes of transcriptionChunkDuration and emissionDisabled, comes from one
// sequence, one at a time (the streaming service's voice-activity queue).
// initialize() resumes on the sequence that awaited it.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/clock.h"
#include "platform/async/task.h"
#include "platform/ml/voice_activity_detector.h"
#include "platform/result.h"

namespace voxlet {

struct VADConfiguration {
  double minSilenceDuration = 0.75;
};

struct SpeechSegment {
  std::vector<float> samples;
  double duration = 0;
  double startTime = 0;
  double endTime = 0;
  // Samples of the session's stream up to the end of the segment: what it
  // holds is speech from before here, so the stream from here on is not in it.
  size_t endSample = 0;
};

enum class VADError { notInitialized, processingFailed };
Error makeError(VADError error);

class VADProcessor {
 public:
  static constexpr size_t kChunkSize = 4096;
  static constexpr float kSpeechProbability = 0.5f;
  static constexpr double kHardCapSeconds = 180;
  static constexpr double kForceEmitSeconds = 200;
  static constexpr double kMinContextEventSpeech = 0.5;

  struct DrainResult {
    std::vector<float> samples;
    bool isCurrentlySpeaking = false;
    double currentTime = 0;
    // Session seconds at which the drained speech began (with samples only).
    double startTime = 0;
    // Samples of the stream run through the detector so far.
    size_t endSample = 0;
  };

  VADProcessor(VADConfiguration config, double transcriptionChunkDuration, VoiceActivityDetectorFactory factory,
               const Clock& clock);

  // Creates the detector and a fresh stream state. On failure the previous
  // detector (none the first time) stays.
  Task<Status> initialize();
  void startSession();
  Result<std::optional<SpeechSegment>> processAudio(std::span<const float> samples);
  std::optional<SpeechSegment> forceEmitForContextEvent();
  // The speech collected before a pause as a segment of its own, however
  // short; none while speech goes on or with nothing collected.
  std::optional<SpeechSegment> emitSpeechBeforePause();
  DrainResult drainSpeechBuffer();
  std::optional<SpeechSegment> endSession();

  bool isInitialized() const { return static_cast<bool>(vadManager_); }
  bool isCurrentlySpeaking() const { return isCurrentlySpeaking_; }
  double totalSpeechDuration() const { return totalSpeechDuration_; }
  double totalRecordingDuration() const { return totalRecordingDuration_; }
  size_t pendingSampleCount() const { return pendingAudioBuffer_.size(); }
  size_t speechSampleCount() const { return speechBuffer_.size(); }
  // The speech collected since the last segment went out (endSession()'s final segment).
  std::span<const float> bufferedSpeech() const { return speechBuffer_; }
  // Seconds of audio run through the detector since its last speech frame
  // (its last chunk scored as speech, when the detector gives no frames),
  // the frames of an incomplete chunk included.
  double silenceAfterSpeech() const;
  const VadSegmentationConfig& segmentationConfig() const { return segmentationConfig_; }

  // From here on the processor's log lines wait for takeLogLines() instead
  // of being written at once: an owner that runs it on another sequence
  // writes them on its own, in order with its own lines.
  void holdLogLines() { holdsLogLines_ = true; }
  std::vector<std::string> takeLogLines() { return std::exchange(heldLogLines_, {}); }

  // Written by the caller between calls.
  double transcriptionChunkDuration;
  bool emissionDisabled = false;

 private:
  void note(std::string message);
  double sessionSeconds() const;
  SpeechSegment emitSegment(double endTime, double nextStartTime);
  static size_t quietTail(const std::vector<float>& frames, size_t chunkSamples);

  const Clock& clock_;
  VoiceActivityDetectorFactory factory_;
  std::unique_ptr<VoiceActivityDetector> vadManager_;
  std::optional<VadStreamState> streamState_;
  VadSegmentationConfig segmentationConfig_;
  VADConfiguration config_;
  std::vector<float> pendingAudioBuffer_;
  std::vector<float> speechBuffer_;
  double chunkStartTime_ = 0;
  double chunkEndTime_ = 0;
  // When the first sample of speechBuffer_ was heard, session seconds.
  double bufferStartTime_ = 0;
  // Samples taken from the stream as chunks this session.
  size_t samplesRun_ = 0;
  std::optional<SteadyTime> recordingStartTime_;
  std::optional<double> lastSpeechEndTime_;
  double totalSpeechDuration_ = 0;
  double totalRecordingDuration_ = 0;
  bool isCurrentlySpeaking_ = false;
  size_t samplesSinceSpeech_ = 0;
  // Frames of the incomplete chunk that the detector has already run.
  size_t leadingSamples_ = 0;
  std::vector<float> leadingFrames_;
  bool holdsLogLines_ = false;
  std::vector<std::string> heldLogLines_;
};

// Shortest round-trip decimal that always shows a fraction ("0.75", "15.0").
std::string shortestDecimal(double value);

}  // namespace voxlet
