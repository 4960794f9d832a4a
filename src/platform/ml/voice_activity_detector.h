#pragma once
// A streaming voice-activity detector: fixed-size chunks of 16 kHz mono
// samples go in one at a time; each step returns the next stream state, at
// most one speech start or speech end event, and the chunk's speech
// probability. The segmentation configuration decides how probabilities
// become events (hysteresis, minimum speech and silence, padding, a forced
// split after the maximum speech duration).
//
// Thread-safety: not thread-safe. One detector serves one stream at a time
// and is called from one sequence. The model's recurrent state lives in the
// detector; makeStreamState() clears it, so asking for a fresh stream state
// starts a new stream.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/async/task.h"
#include "platform/result.h"

namespace voxlet {

struct VadDetectorConfig {
  float threshold = 0.5f;  // probability at which a chunk counts as speech
  bool debug = false;
};

struct VadSegmentationConfig {
  double minSpeechDuration = 0.25;   // seconds of speech before a start is reported
  double minSilenceDuration = 0.75;  // seconds of silence that end speech
  double maxSpeechDuration = 180;    // speech is split after this long
  double speechPadding = 0.1;        // start moved earlier, end later, by this
  float silenceThresholdForSplit = 0.3f;  // below this a chunk is a split candidate
  std::optional<float> negativeThreshold;  // speech-off threshold; default threshold - offset
  float negativeThresholdOffset = 0.15f;
  double minSilenceAtMaxSpeech = 0.098;  // shortest silence usable for a forced split
  bool useMaxPossibleSilenceAtMaxSpeech = true;  // split at the longest, not the latest, silence

  // False when a duration is negative (or not a number).
  bool isValid() const;
};

// Streaming bookkeeping carried from one chunk to the next (positions in
// samples from the start of the stream).
struct VadStreamState {
  bool triggered = false;
  std::optional<int64_t> tempEndSample;     // where the current silence began while speaking
  std::optional<int64_t> candidateStartSample;  // speech seen, not yet long enough to start
  int64_t speechStartSample = 0;
  int64_t processedSamples = 0;
  // Longest (or latest) silence seen in the current speech, for a forced split.
  std::optional<int64_t> splitSilenceStart;
  int64_t splitSilenceLength = 0;
  std::optional<int64_t> lowRunStart;  // current run of split-candidate chunks
};

enum class VadEventKind { speechStart, speechEnd };

struct VadStreamEvent {
  VadEventKind kind = VadEventKind::speechStart;
  int64_t sampleIndex = 0;
  double time = 0;  // seconds, rounded to the requested decimals
};

struct VadStreamResult {
  VadStreamState state;
  std::optional<VadStreamEvent> event;
  float probability = 0;
  // Each frame's probability, in order, when the detector has them: where in
  // a speech chunk the speech stopped (empty: somewhere up to its end).
  std::vector<float> frameProbabilities;
};

// Frames run ahead of their chunk (VoiceActivityDetector::processLeadingFrames).
struct VadLeadingFrames {
  size_t samples = 0;  // how many of the samples offered were run
  std::vector<float> probabilities;
};

class VoiceActivityDetector {
 public:
  virtual ~VoiceActivityDetector() = default;

  // A fresh stream: clears the model's recurrent state.
  virtual VadStreamState makeStreamState() = 0;

  // Runs one chunk (a whole number of the model's frames; 4096 samples in
  // the system). `timeDecimals` rounds the event's time.
  virtual Result<VadStreamResult> processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                                        const VadSegmentationConfig& config, int timeDecimals) = 0;
  // Runs the whole frames of `samples`, the front of the chunk still to come
  // (continuing the frames run ahead before), so that speech or silence is
  // known before the chunk is complete. processStreamingChunk then does not
  // run them again; its result is the same. A detector that cannot run part
  // of a chunk takes nothing.
  virtual Result<VadLeadingFrames> processLeadingFrames(std::span<const float> samples) {
    (void)samples;
    return VadLeadingFrames{};
  }
};

// Creates a detector (may download its model first).
using VoiceActivityDetectorFactory =
    std::function<Task<Result<std::unique_ptr<VoiceActivityDetector>>>(VadDetectorConfig)>;

// The event logic shared by detectors: advances `state` over one chunk of
// `chunkSamples` samples whose speech probability is `probability`. Pure.
VadStreamResult advanceVadStream(const VadStreamState& state, float probability, int64_t chunkSamples,
                                 float threshold, const VadSegmentationConfig& config, int timeDecimals,
                                 int sampleRate = 16000);

}  // namespace voxlet
