#include "platform/ml/voice_activity_detector.h"

#include <algorithm>
#include <cmath>

namespace voxlet {

namespace {

bool nonNegative(double seconds) { return std::isfinite(seconds) && seconds >= 0; }

int64_t toSamples(double seconds, int sampleRate) { return static_cast<int64_t>(std::llround(seconds * sampleRate)); }

VadStreamEvent makeEvent(VadEventKind kind, int64_t sample, int sampleRate, int decimals) {
  const double scale = std::pow(10.0, std::max(decimals, 0));
  const double seconds = static_cast<double>(sample) / sampleRate;
  return {kind, sample, std::round(seconds * scale) / scale};
}

void clearSpeech(VadStreamState& s) {
  s.triggered = false;
  s.tempEndSample.reset();
  s.candidateStartSample.reset();
  s.splitSilenceStart.reset();
  s.splitSilenceLength = 0;
  s.lowRunStart.reset();
}

}  // namespace

bool VadSegmentationConfig::isValid() const {
  return nonNegative(minSpeechDuration) && nonNegative(minSilenceDuration) && nonNegative(maxSpeechDuration) &&
         nonNegative(speechPadding) && nonNegative(minSilenceAtMaxSpeech);
}

VadStreamResult advanceVadStream(const VadStreamState& state, float probability, int64_t chunkSamples,
                                 float threshold, const VadSegmentationConfig& config, int timeDecimals,
                                 int sampleRate) {
  VadStreamResult result{state, std::nullopt, probability, {}};
  VadStreamState& s = result.state;
  const int64_t chunkStart = state.processedSamples;
  const int64_t chunkEnd = chunkStart + chunkSamples;
  s.processedSamples = chunkEnd;
  const float negative = config.negativeThreshold.value_or(std::max(threshold - config.negativeThresholdOffset, 0.01f));
  const int64_t padding = toSamples(config.speechPadding, sampleRate);

  if (!s.triggered) {
    if (probability >= threshold) {
      if (!s.candidateStartSample) s.candidateStartSample = chunkStart;
      if (chunkEnd - *s.candidateStartSample >= toSamples(config.minSpeechDuration, sampleRate)) {
        const int64_t start = *s.candidateStartSample;
        clearSpeech(s);
        s.triggered = true;
        s.speechStartSample = start;
        result.event = makeEvent(VadEventKind::speechStart, std::max<int64_t>(0, start - padding), sampleRate,
                                 timeDecimals);
      }
    } else if (probability < negative) {
      s.candidateStartSample.reset();
    }
    return result;
  }

  if (probability >= threshold) s.tempEndSample.reset();

  // Candidate places for a forced split, should the speech run too long.
  if (probability < config.silenceThresholdForSplit) {
    if (!s.lowRunStart) s.lowRunStart = chunkStart;
    const int64_t length = chunkEnd - *s.lowRunStart;
    if (length >= toSamples(config.minSilenceAtMaxSpeech, sampleRate) &&
        (!config.useMaxPossibleSilenceAtMaxSpeech || length >= s.splitSilenceLength)) {
      s.splitSilenceStart = s.lowRunStart;
      s.splitSilenceLength = length;
    }
  } else {
    s.lowRunStart.reset();
  }

  if (probability < negative) {
    if (!s.tempEndSample) s.tempEndSample = chunkStart;
    if (chunkEnd - *s.tempEndSample >= toSamples(config.minSilenceDuration, sampleRate)) {
      const int64_t end = std::min(*s.tempEndSample + padding, chunkEnd);
      clearSpeech(s);
      result.event = makeEvent(VadEventKind::speechEnd, end, sampleRate, timeDecimals);
      return result;
    }
  }

  if (chunkEnd - s.speechStartSample > toSamples(config.maxSpeechDuration, sampleRate)) {
    const int64_t end = s.splitSilenceStart.value_or(chunkEnd);
    clearSpeech(s);
    result.event = makeEvent(VadEventKind::speechEnd, end, sampleRate, timeDecimals);
  }
  return result;
}

}  // namespace voxlet
