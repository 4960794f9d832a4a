#pragma once
// SpeechSegmenter cuts the speech of one side of a meeting into segments of
// about 25 to 30 seconds, preferring pauses: a natural break at a pause once
// 25 s are collected (rule A), a long pause of 10 s after at least 2 s (rule
// B), and a hard cap at 30 s that carries the last 2 s into the next segment
// (rule C). Beside another side (the microphone's and the system audio's), it
// also cuts where the turn changes: the other side's speech start ends this
// side's open segment, however short, so each turn is a segment of its own.
// Times are wall-clock seconds since reset(), from the clock.
//
// Thread-safety: none; it stands in for an actor. All calls, endTurnBefore()
// included, come from one sequence (the streaming service's: the main
// thread), one at a time. The other side's speech start reaches it there,
// passed on by its owner; the times in it are on the shared clock, so a side
// whose speech reaches it later than the other's still cuts at the right
// sample.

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

  // What the caller knows of the samples it passes to process().
  struct Timing {
    // When the first of them was heard (seconds since reset(), earlier than
    // now for speech that waited elsewhere); a segment they open starts there.
    std::optional<double> speechStart;
    // When the caller's detector ran them (seconds since reset()), however
    // late they reach the segmenter; now when not given.
    std::optional<double> heardAt;
    // How far the caller's stream has come.
    size_t streamPosition = 0;
  };

  explicit SpeechSegmenter(const Clock& clock);

  void reset();
  // `samples` are speech, whatever `speaking` says: they are all kept.
  // Returns the segments emitted by this call.
  std::vector<Segment> process(std::span<const float> samples, bool speaking, const Timing& timing);
  std::vector<Segment> process(std::span<const float> samples, bool speaking) {
    return process(samples, speaking, Timing{});
  }
  // Ends the session: the pending segments, with the remainder when it holds
  // at least minSegmentDuration.
  std::vector<Segment> flush();

  // When this side began a turn in the latest process() call: its speech
  // started after a pause. None when it did not, or before reset().
  std::optional<SteadyTime> turnStartedAt() const;
  // The other side began a turn at `otherSideStart`: this side's speech
  // heard before then is a segment of its own, padded with silence up to
  // minSegmentDuration; what it heard from then on (it went on talking)
  // stays for the next one, which this side's next turn start closes.
  // The part carried over a hard cap goes with the turn that ended (it is
  // in the last segment already). When this side has not been heard up to
  // that moment yet, the cut waits for its first process() call heard at or
  // after it. Returns the segments emitted now.
  std::vector<Segment> endTurnBefore(SteadyTime otherSideStart);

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
  // Samples of audioBuffer_ brought by one process() call.
  struct Run {
    size_t end = 0;  // in audioBuffer_
    double start = 0;
    double heardAt = 0;
    size_t streamPosition = 0;
  };
  double elapsed() const;
  void evaluateRules();
  void emitSegment(Overlap overlap, double endTime);
  void cutBefore(double otherSideStart);
  // Emits this side's speech heard before `at` as a turn of its own.
  void closeTurnBefore(double at);

  const Clock& clock_;
  std::vector<float> audioBuffer_;
  // The head of audioBuffer_ carried over a hard cap, then what each call added.
  size_t carried_ = 0;
  std::vector<Run> runs_;
  double segmentStartTime_ = 0;
  std::optional<SteadyTime> sessionStartDate_;
  std::optional<SteadyTime> silenceStartTime_;
  bool isSpeechActive_ = false;
  bool previousVADSpeaking_ = false;
  std::vector<Segment> pendingSegments_;
  size_t streamPosition_ = 0;
  // The latest time this side was heard at, and the other side's turn
  // starts still ahead of it, earliest first.
  double heardUntil_ = 0;
  std::vector<double> pendingCuts_;
  // The turn begun by the latest process() call; the latest turn this side
  // began; the latest start of the other side's that cut this side.
  std::optional<double> turnStart_;
  std::optional<double> ownTurnStart_;
  std::optional<double> lastCut_;
};

}  // namespace voxlet
