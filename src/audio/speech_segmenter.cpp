#include "audio/speech_segmenter.h"

#include <algorithm>
#include <string>
#include <utility>

#include "platform/log.h"

namespace voxlet {

namespace {

void logVAD(const std::string& message) { log(LogLevel::INFO, LogCategory::VAD, message); }

}  // namespace

SpeechSegmenter::SpeechSegmenter(const Clock& clock) : clock_(clock) {}

double SpeechSegmenter::elapsed() const {
  if (!sessionStartDate_) return 0;
  return toSeconds(clock_.monotonicNow() - *sessionStartDate_);
}

void SpeechSegmenter::reset() {
  audioBuffer_.clear();
  segmentStartTime_ = 0;
  sessionStartDate_ = clock_.monotonicNow();
  silenceStartTime_.reset();
  isSpeechActive_ = false;
  previousVADSpeaking_ = false;
  pendingSegments_.clear();
  streamPosition_ = 0;
}

std::vector<SpeechSegmenter::Segment> SpeechSegmenter::process(std::span<const float> samples, bool speaking,
                                                              std::optional<double> speechStart, size_t streamPosition) {
  streamPosition_ = std::max(streamPosition_, streamPosition);
  if (speaking) {
    if (!previousVADSpeaking_) {
      isSpeechActive_ = true;
      silenceStartTime_.reset();
      if (audioBuffer_.empty()) segmentStartTime_ = elapsed();
    }
    previousVADSpeaking_ = true;
  } else {
    if (previousVADSpeaking_) {
      isSpeechActive_ = false;
      if (!silenceStartTime_) silenceStartTime_ = clock_.monotonicNow();
    }
    previousVADSpeaking_ = false;
    // The samples are speech all the same: the last words before the pause,
    // or speech collected before the segmenter was there. A pause follows them.
    if (!samples.empty()) {
      if (audioBuffer_.empty()) segmentStartTime_ = elapsed() - static_cast<double>(samples.size()) / 16000.0;
      if (!silenceStartTime_) silenceStartTime_ = clock_.monotonicNow();
    }
  }
  if (audioBuffer_.empty() && !samples.empty() && speechStart) segmentStartTime_ = *speechStart;
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
  evaluateRules();
  return std::exchange(pendingSegments_, {});
}

void SpeechSegmenter::evaluateRules() {
  const double d = bufferedDuration();
  if (!(d > 0)) return;
  if (d >= targetMaxDuration) {
    logVAD("Segmenter Rule C: hard cap at " + formatFixed(d, 1) + "s");
    emitSegment(Overlap::with, elapsed());
    return;
  }
  if (isSpeechActive_ || !silenceStartTime_) return;
  if (d >= targetMinDuration) {
    logVAD("Segmenter Rule A: natural break at " + formatFixed(d, 1) + "s");
    emitSegment(Overlap::without, elapsed());
    return;
  }
  const double pause = toSeconds(clock_.monotonicNow() - *silenceStartTime_);
  if (pause >= longPauseThreshold && d >= longPauseMinDuration) {
    logVAD("Segmenter Rule B: long pause at " + formatFixed(d, 1) + "s");
    emitSegment(Overlap::without, elapsed());
  }
}

void SpeechSegmenter::emitSegment(Overlap overlap, double endTime) {
  if (audioBuffer_.empty()) return;
  std::vector<float> carried;
  if (overlap == Overlap::with && audioBuffer_.size() > overlapSamples)
    carried.assign(audioBuffer_.end() - static_cast<std::ptrdiff_t>(overlapSamples), audioBuffer_.end());
  const double duration = bufferedDuration();
  logVAD("Segment emitted: duration=" + formatFixed(duration, 1) + "s");
  pendingSegments_.push_back({std::move(audioBuffer_), duration, segmentStartTime_, endTime, streamPosition_});
  audioBuffer_ = std::move(carried);
  segmentStartTime_ = endTime;
  silenceStartTime_.reset();
}

std::vector<SpeechSegmenter::Segment> SpeechSegmenter::flush() {
  if (bufferedDuration() >= minSegmentDuration) emitSegment(Overlap::without, elapsed());
  isSpeechActive_ = false;
  return std::exchange(pendingSegments_, {});
}

}  // namespace voxlet
