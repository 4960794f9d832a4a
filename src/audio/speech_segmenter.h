#pragma once
// SpeechSegmenter cuts the speech of a long meeting into segments of about
// 25 to 30 seconds, preferring pauses: a natural break at a pause once 25 s
// are collected (rule A), a long pause of 10 s after at least 2 s (rule B),
// and a hard cap at 30 s that carries the last 2 s into the next segment
// (rule C). Times are wall-clock seconds since reset(), from the clock.
//
// Thread-safety: none; it stands in for an actor. All calls come from one
// sequence (the streaming service's), one at a time.

#include <optional>
#include <span>
#include <vector>

#include "platform/async/clock.h"

namespace voxlet {

class SpeechSegmenter {
 public:
  struct Segment {
    std::vector<float> samples;
    double duration = 0;
    double startTime = 0;
    double endTime = 0;
    // The caller's stream position (samples) when the segment was cut.
    size_t endSample = 0;
  };

  explicit SpeechSegmenter(const Clock& clock);

  void reset();
  // `samples` are speech, whatever `speaking` says: they are all kept.
  // `speechStart`: when the first of them was heard (seconds since reset(),
  // earlier than now for speech that waited elsewhere); a segment they open
  // starts there. `streamPosition`: how far the caller's stream has come.
  // Returns the segments emitted by this call (zero or one).
  std::vector<Segment> process(std::span<const float> samples, bool speaking,
                               std::optional<double> speechStart = std::nullopt, size_t streamPosition = 0);
  // Ends the session: the pending segments, with the remainder when it holds
  // at least minSegmentDuration.
  std::vector<Segment> flush();

  const double targetMinDuration = 25.0;
  const double targetMaxDuration = 30.0;
  const double longPauseThreshold = 10.0;
  const double longPauseMinDuration = 2.0;
  // One chunk of the voice-activity processor: the least speech it passes
  // on, so a single short word is a segment of its own.
  const double minSegmentDuration = 4096.0 / 16000.0;
  const size_t overlapSamples = 32000;

  double bufferedDuration() const { return static_cast<double>(audioBuffer_.size()) / 16000.0; }

 private:
  enum class Overlap { without, with };
  double elapsed() const;
  void evaluateRules();
  void emitSegment(Overlap overlap, double endTime);

  const Clock& clock_;
  std::vector<float> audioBuffer_;
  double segmentStartTime_ = 0;
  std::optional<SteadyTime> sessionStartDate_;
  std::optional<SteadyTime> silenceStartTime_;
  bool isSpeechActive_ = false;
  bool previousVADSpeaking_ = false;
  std::vector<Segment> pendingSegments_;
  size_t streamPosition_ = 0;
};

}  // namespace voxlet
