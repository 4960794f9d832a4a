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
  carried_ = 0;
  runs_.clear();
  segmentStartTime_ = 0;
  sessionStartDate_ = clock_.monotonicNow();
  silenceStartTime_.reset();
  isSpeechActive_ = false;
  previousVADSpeaking_ = false;
  pendingSegments_.clear();
  streamPosition_ = 0;
  heardUntil_ = 0;
  pendingCuts_.clear();
  turnStart_.reset();
  ownTurnStart_.reset();
  lastCut_.reset();
}

std::vector<SpeechSegmenter::Segment> SpeechSegmenter::process(std::span<const float> samples, bool speaking,
                                                              const Timing& timing) {
  const double heardAt = timing.heardAt.value_or(elapsed());
  // The other side began before these samples were heard: what this side
  // said until then is its own turn.
  while (!pendingCuts_.empty() && pendingCuts_.front() <= heardAt) {
    const double cut = pendingCuts_.front();
    pendingCuts_.erase(pendingCuts_.begin());
    cutBefore(cut);
  }
  streamPosition_ = std::max(streamPosition_, timing.streamPosition);
  heardUntil_ = std::max(heardUntil_, heardAt);
  const bool startsTurn = !previousVADSpeaking_ && (speaking || !samples.empty());
  // What this side went on saying after the other side began is part of
  // the other's turn, not of the one this side begins now.
  if (startsTurn && lastCut_ && (!ownTurnStart_ || *ownTurnStart_ < *lastCut_)) closeTurnBefore(heardAt);
  const bool opens = audioBuffer_.empty();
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
  if (audioBuffer_.empty() && !samples.empty() && timing.speechStart) segmentStartTime_ = *timing.speechStart;
  if (!samples.empty()) {
    const double start = opens ? segmentStartTime_ : timing.speechStart.value_or(heardAt);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    runs_.push_back({audioBuffer_.size(), start, heardAt, streamPosition_});
  }
  turnStart_.reset();
  if (startsTurn) ownTurnStart_ = turnStart_ = samples.empty() ? heardAt : runs_.back().start;
  evaluateRules();
  return std::exchange(pendingSegments_, {});
}

std::optional<SteadyTime> SpeechSegmenter::turnStartedAt() const {
  if (!turnStart_ || !sessionStartDate_) return std::nullopt;
  return *sessionStartDate_ + fromSeconds(*turnStart_);
}

std::vector<SpeechSegmenter::Segment> SpeechSegmenter::endTurnBefore(SteadyTime otherSideStart) {
  if (!sessionStartDate_) return {};
  const double at = toSeconds(otherSideStart - *sessionStartDate_);
  if (at <= heardUntil_)
    cutBefore(at);
  else
    pendingCuts_.insert(std::upper_bound(pendingCuts_.begin(), pendingCuts_.end(), at), at);
  return std::exchange(pendingSegments_, {});
}

void SpeechSegmenter::cutBefore(double otherSideStart) {
  lastCut_ = std::max(lastCut_.value_or(otherSideStart), otherSideStart);
  closeTurnBefore(otherSideStart);
}

void SpeechSegmenter::closeTurnBefore(double at) {
  size_t split = carried_;
  size_t taken = 0;
  while (taken < runs_.size() && runs_[taken].heardAt < at) split = runs_[taken++].end;
  const bool spoke = split > carried_;
  // The stream this turn covers ends with its last run when speech heard
  // later stays behind.
  const size_t endSample = taken > 0 && taken < runs_.size() ? runs_[taken - 1].streamPosition : streamPosition_;
  std::vector<float> turn(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(split));
  audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(split));
  runs_.erase(runs_.begin(), runs_.begin() + static_cast<std::ptrdiff_t>(taken));
  for (auto& run : runs_) run.end -= split;
  carried_ = 0;
  const double start = segmentStartTime_;
  if (!runs_.empty()) segmentStartTime_ = runs_.front().start;
  // Only the overlap of a hard cap: it is in the last segment already, and
  // must not date this side's next turn before the other's.
  if (!spoke) return;
  // NOTE: whole detector chunks never fall short of the engine's least
  // input; silence makes up what a caller's smaller pieces lack.
  const auto least = static_cast<size_t>(minSegmentDuration * 16000.0);
  if (turn.size() < least) turn.resize(least, 0.0f);
  const double duration = static_cast<double>(turn.size()) / 16000.0;
  logVAD("Segmenter turn change at " + formatFixed(duration, 1) + "s");
  logVAD("Segment emitted: duration=" + formatFixed(duration, 1) + "s");
  const double end = elapsed();
  pendingSegments_.push_back({std::move(turn), duration, start, end, endSample});
  if (audioBuffer_.empty()) {
    segmentStartTime_ = end;
    silenceStartTime_.reset();
  }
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
  carried_ = audioBuffer_.size();
  runs_.clear();
  segmentStartTime_ = endTime;
  silenceStartTime_.reset();
}

std::vector<SpeechSegmenter::Segment> SpeechSegmenter::flush() {
  // Turns of the other side still ahead of everything this side was heard
  // at: the remainder is all before them.
  pendingCuts_.clear();
  if (bufferedDuration() >= minSegmentDuration) emitSegment(Overlap::without, elapsed());
  isSpeechActive_ = false;
  return std::exchange(pendingSegments_, {});
}

}  // namespace voxlet
