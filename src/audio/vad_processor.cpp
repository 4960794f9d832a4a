#include "audio/vad_processor.h"

#include <charconv>
#include <cmath>

#include "platform/log.h"

namespace voxlet {

namespace {

double seconds(size_t samples) { return static_cast<double>(samples) / 16000.0; }

}  // namespace

Error makeError(VADError error) {
  switch (error) {
    case VADError::notInitialized: return Error("VAD processor not initialized", 1);
    case VADError::processingFailed: return Error("Failed to process audio through VAD", 2);
  }
  return Error("VAD error");
}

std::string shortestDecimal(double value) {
  char text[64];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  std::string out(text, ec == std::errc() ? end : text);
  if (std::isfinite(value) && out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

VADProcessor::VADProcessor(VADConfiguration config, double chunkDuration, VoiceActivityDetectorFactory factory,
                           const Clock& clock)
    : transcriptionChunkDuration(chunkDuration), clock_(clock), factory_(std::move(factory)), config_(config) {
  if (!(config_.minSilenceDuration >= 0)) {
    log(LogLevel::WARN, LogCategory::VAD, "Negative silence duration " + shortestDecimal(config_.minSilenceDuration) + " replaced by 0");
    config_.minSilenceDuration = 0;
  }
  segmentationConfig_.minSpeechDuration = 0.15;
  segmentationConfig_.minSilenceDuration = config_.minSilenceDuration;
  segmentationConfig_.maxSpeechDuration = 180;
  segmentationConfig_.speechPadding = 0.1;
  segmentationConfig_.silenceThresholdForSplit = 0.3f;
  segmentationConfig_.negativeThreshold.reset();
  segmentationConfig_.negativeThresholdOffset = 0.15f;
  segmentationConfig_.minSilenceAtMaxSpeech = 0.098;
  segmentationConfig_.useMaxPossibleSilenceAtMaxSpeech = true;
}

Task<Status> VADProcessor::initialize() {
  VadDetectorConfig detectorConfig;
  detectorConfig.threshold = kSpeechProbability;
  detectorConfig.debug = false;
  if (!factory_) co_return Error("No voice-activity detector available");
  auto created = co_await factory_(detectorConfig);
  if (!created.ok()) co_return created.error();
  vadManager_ = std::move(created).value();
  streamState_ = vadManager_->makeStreamState();
  note("Initialized \u2014 silence: " + shortestDecimal(config_.minSilenceDuration) +
         "s, chunk: " + shortestDecimal(transcriptionChunkDuration) + "s");
  co_return Status::success();
}

void VADProcessor::note(std::string message) {
  if (holdsLogLines_)
    heldLogLines_.push_back(std::move(message));
  else
    log(LogLevel::INFO, LogCategory::VAD, message);
}

double VADProcessor::sessionSeconds() const {
  if (!recordingStartTime_) return 0;
  return toSeconds(clock_.monotonicNow() - *recordingStartTime_);
}

void VADProcessor::startSession() {
  pendingAudioBuffer_.clear();
  speechBuffer_.clear();
  chunkStartTime_ = 0;
  chunkEndTime_ = 0;
  bufferStartTime_ = 0;
  samplesRun_ = 0;
  recordingStartTime_ = clock_.monotonicNow();
  totalSpeechDuration_ = 0;
  totalRecordingDuration_ = 0;
  isCurrentlySpeaking_ = false;
  samplesSinceSpeech_ = 0;
  leadingSamples_ = 0;
  leadingFrames_.clear();
  lastSpeechEndTime_.reset();
  if (vadManager_) streamState_ = vadManager_->makeStreamState();
  note("Session started");
}

// The samples after a speech chunk's last speech frame: the silence after
// speech is then known to a frame rather than to a chunk.
size_t VADProcessor::quietTail(const std::vector<float>& frames, size_t chunkSamples) {
  if (frames.empty() || chunkSamples % frames.size() != 0) return 0;
  size_t quiet = 0;
  for (auto it = frames.rbegin(); it != frames.rend() && *it < kSpeechProbability; ++it) ++quiet;
  return quiet * (chunkSamples / frames.size());
}

Result<std::optional<SpeechSegment>> VADProcessor::processAudio(std::span<const float> samples) {
  if (!vadManager_) return makeError(VADError::notInitialized);
  pendingAudioBuffer_.insert(pendingAudioBuffer_.end(), samples.begin(), samples.end());
  const double now = sessionSeconds();
  totalRecordingDuration_ = now;
  std::optional<SpeechSegment> emitted;
  size_t consumed = 0;
  // Chunks are taken from the front; the remainder moves to the front once,
  // whatever happens to the call.
  struct Compact {
    std::vector<float>& buffer;
    size_t& consumed;
    ~Compact() { buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(consumed)); }
  } compact{pendingAudioBuffer_, consumed};

  while (pendingAudioBuffer_.size() - consumed >= kChunkSize) {
    std::span<const float> chunk(pendingAudioBuffer_.data() + consumed, kChunkSize);
    consumed += kChunkSize;
    samplesRun_ += kChunkSize;
    if (!streamState_) continue;
    auto step = vadManager_->processStreamingChunk(chunk, *streamState_, segmentationConfig_, 2);
    leadingSamples_ = 0;
    leadingFrames_.clear();
    if (!step.ok()) return step.error();
    streamState_ = step->state;
    if (step->event) {
      if (step->event->kind == VadEventKind::speechEnd) {
        isCurrentlySpeaking_ = false;
        chunkEndTime_ = now;
        lastSpeechEndTime_ = now;
        note("Speech ended at " + formatFixed(now, 2) + "s \u2014 silence countdown started");
      } else if (!isCurrentlySpeaking_) {
        isCurrentlySpeaking_ = true;
        lastSpeechEndTime_.reset();
        if (speechBuffer_.empty()) chunkStartTime_ = now;
        note("Speech started at " + formatFixed(now, 2) + "s");
      }
    }
    if (step->probability >= kSpeechProbability) {
      if (speechBuffer_.empty()) bufferStartTime_ = now;
      speechBuffer_.insert(speechBuffer_.end(), chunk.begin(), chunk.end());
      samplesSinceSpeech_ = quietTail(step->frameProbabilities, chunk.size());
    } else {
      samplesSinceSpeech_ += chunk.size();
    }
    if (emissionDisabled) continue;

    const double speech = seconds(speechBuffer_.size());
    if (!isCurrentlySpeaking_ && lastSpeechEndTime_ && !speechBuffer_.empty()) {
      if (speech >= kHardCapSeconds && speech >= transcriptionChunkDuration) {
        note("Hard cap reached (" + formatFixed(speech, 1) + "s) \u2014 emitting on any pause");
      } else if (speech >= transcriptionChunkDuration) {
        note("Chunk duration met \u2014 " + formatFixed(speech, 1) + "s speech, emitting on " +
               formatFixed(now - *lastSpeechEndTime_, 1) + "s pause");
      } else {
        continue;
      }
      emitted = emitSegment(chunkEndTime_, now);
      lastSpeechEndTime_.reset();
    } else if (isCurrentlySpeaking_ && speech >= kForceEmitSeconds) {
      note("Force-emit \u2014 " + formatFixed(speech, 1) + "s with no pause (3min+20s limit)");
      emitted = emitSegment(now, now);
      lastSpeechEndTime_.reset();
    }
  }
  // After speech, the frames of the incomplete chunk tell the silence so
  // far a chunk sooner.
  const size_t rest = pendingAudioBuffer_.size() - consumed;
  if (streamState_ && !speechBuffer_.empty() && rest > leadingSamples_) {
    auto ahead = vadManager_->processLeadingFrames(
        std::span<const float>(pendingAudioBuffer_.data() + consumed + leadingSamples_, rest - leadingSamples_));
    if (!ahead.ok()) return ahead.error();
    leadingSamples_ += ahead->samples;
    leadingFrames_.insert(leadingFrames_.end(), ahead->probabilities.begin(), ahead->probabilities.end());
  }
  return emitted;
}

double VADProcessor::silenceAfterSpeech() const {
  size_t samples = samplesSinceSpeech_ + leadingSamples_;
  // A speech frame among those run ahead: the silence counts from it.
  const size_t quiet = quietTail(leadingFrames_, leadingSamples_);
  if (!leadingFrames_.empty() && leadingSamples_ % leadingFrames_.size() == 0 && quiet < leadingSamples_)
    samples = quiet;
  return static_cast<double>(samples) / 16000.0;
}

SpeechSegment VADProcessor::emitSegment(double endTime, double nextStartTime) {
  const double duration = seconds(speechBuffer_.size());
  totalSpeechDuration_ += duration;
  const double start = chunkStartTime_;
  std::vector<float> samples = std::move(speechBuffer_);
  speechBuffer_ = {};
  chunkStartTime_ = nextStartTime;
  chunkEndTime_ = 0;
  note("Emitting segment: " + formatFixed(duration, 2) + "s speech, wall-clock span " + formatFixed(endTime - start, 2) + "s");
  return SpeechSegment{std::move(samples), duration, start, endTime, samplesRun_};
}

std::optional<SpeechSegment> VADProcessor::forceEmitForContextEvent() {
  const double speech = seconds(speechBuffer_.size());
  if (speech < kMinContextEventSpeech) return std::nullopt;
  const double end = isCurrentlySpeaking_ ? totalRecordingDuration_ : chunkEndTime_;
  note("Force-emit for context event \u2014 " + formatFixed(speech, 1) + "s speech");
  return emitSegment(end, totalRecordingDuration_);
}

std::optional<SpeechSegment> VADProcessor::emitSpeechBeforePause() {
  if (speechBuffer_.empty() || isCurrentlySpeaking_) return std::nullopt;
  note("Emitting the speech before the pause \u2014 " + formatFixed(seconds(speechBuffer_.size()), 1) + "s speech");
  const double end = lastSpeechEndTime_ ? chunkEndTime_ : totalRecordingDuration_;
  lastSpeechEndTime_.reset();
  return emitSegment(end, totalRecordingDuration_);
}

VADProcessor::DrainResult VADProcessor::drainSpeechBuffer() {
  const double current = sessionSeconds();
  totalSpeechDuration_ += seconds(speechBuffer_.size());
  DrainResult result{std::move(speechBuffer_), isCurrentlySpeaking_, current, bufferStartTime_, samplesRun_};
  speechBuffer_ = {};
  return result;
}

std::optional<SpeechSegment> VADProcessor::endSession() {
  const double total = totalRecordingDuration_;
  auto stats = [&](double emptyPercentage) {
    const double percentage = total > 0 ? totalSpeechDuration_ / total * 100 : emptyPercentage;
    note("Stats: " + formatFixed(totalSpeechDuration_, 1) + "s speech / " + formatFixed(total, 1) + "s total (" +
           formatFixed(percentage, 0) + "%)");
  };
  if (speechBuffer_.empty()) {
    note("Session ended \u2014 no remaining speech");
    stats(0);
    return std::nullopt;
  }
  const double f = seconds(speechBuffer_.size());
  const double end = isCurrentlySpeaking_ ? total : chunkEndTime_;
  const double start = chunkStartTime_;
  totalSpeechDuration_ += f;
  note("Session ended \u2014 final segment: " + formatFixed(f, 2) + "s");
  stats(100);
  SpeechSegment segment{std::move(speechBuffer_), f, start, end, samplesRun_};
  speechBuffer_ = {};
  pendingAudioBuffer_.clear();
  lastSpeechEndTime_.reset();
  return segment;
}

}  // namespace voxlet
