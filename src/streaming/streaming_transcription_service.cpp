#include "streaming/streaming_transcription_service.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/text_rules.h"
#include "platform/graphemes.h"
#include "platform/log.h"

namespace voxlet {
namespace {
void vadLog(LogLevel level, const std::string& message) { log(level, LogCategory::VAD, message); }

// The processor's lines, held on its queue, written on the main thread.
void writeProcessorLines(const std::vector<std::string>& lines) {
  for (const auto& line : lines) vadLog(LogLevel::INFO, line);
}

double secondsSince(const Clock& clock, SteadyTime start) {
  return std::chrono::duration<double>(clock.monotonicNow() - start).count();
}

// Stands in for the speaker model when the service has none.
class NoSpeakerEmbedder final : public SpeakerEmbedder {
 public:
  bool isLoaded() const override { return false; }
  std::optional<std::vector<float>> embedding(std::span<const float>) override { return std::nullopt; }
};

SpeakerEmbedder& noSpeakerEmbedder() {
  static NoSpeakerEmbedder embedder;
  return embedder;
}
}  // namespace

int StreamingTranscriptionService::voteSpeaker(const std::vector<ContinuousSpeakerTracker::SpeakerEntry>& entries) {
  std::vector<int> counts;
  for (const auto& e : entries) {
    if (e.speakerIndex < 0) continue;
    if (static_cast<size_t>(e.speakerIndex) >= counts.size()) counts.resize(static_cast<size_t>(e.speakerIndex) + 1, 0);
    ++counts[static_cast<size_t>(e.speakerIndex)];
  }
  // NOTE: walking the entries in time order makes a tie go to the speaker
  // heard first, the same on every run.
  int speaker = -1;
  int best = 0;
  for (const auto& e : entries) {
    if (e.speakerIndex < 0) continue;
    const int count = counts[static_cast<size_t>(e.speakerIndex)];
    if (count > best) {
      best = count;
      speaker = e.speakerIndex;
    }
  }
  return speaker;
}

std::string joinByStartTime(std::vector<std::pair<double, std::string>> parts) {
  std::stable_sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string joined;
  for (const auto& [start, text] : parts) {
    if (!joined.empty()) joined += ' ';
    joined += text;
  }
  return joined;
}

int64_t StreamingTranscriptionService::absoluteMs(WallTime sessionStart, double offsetSeconds) {
  // From whole milliseconds: nanosecond counts do not survive a double intact.
  const auto startMs = std::chrono::duration_cast<std::chrono::milliseconds>(sessionStart.time_since_epoch()).count();
  const double epochSeconds = static_cast<double>(startMs) / 1000.0;
  return static_cast<int64_t>(std::trunc((epochSeconds + offsetSeconds) * 1000.0));
}

StreamingTranscriptionService::StreamingTranscriptionService(MainExecutor& main, VADConfiguration vadConfig,
                                                             double chunkDuration, StreamingServices services)
    : transcriptionChunkDuration(chunkDuration),
      main_(main),
      vadConfig_(vadConfig),
      services_(std::move(services)),
      vad_(std::make_shared<VADSide>(
          VADSide{VADProcessor(vadConfig, chunkDuration, services_.detectorFactory, main.clock()), nullptr})),
      sessionStartDate_(main.clock().now()),
      sessionStartMonotonic_(main.clock().monotonicNow()),
      meetingOrigin_(sessionStartMonotonic_),
      ownVADQueue_(services_.vadQueue ? nullptr : std::make_unique<SerialQueue>("com.voxlet.vad")),
      vadQueue_(services_.vadQueue ? services_.vadQueue : ownVADQueue_.get()) {
  vad_->processor.holdLogLines();
}

StreamingTranscriptionService::~StreamingTranscriptionService() { alive_.reset(); }

VADProcessor& StreamingTranscriptionService::vadProcessor() {
  VOXLET_DCHECK_ON(*vadQueue_);
  return vad_->processor;
}

StreamingTranscriptionService::VADProgress StreamingTranscriptionService::progressOf(VADSide& side, bool withSpeech,
                                                                                      double chunkDuration) {
  const VADProcessor& vad = side.processor;
  VADProgress progress{vad.isCurrentlySpeaking(), vad.totalSpeechDuration(), vad.totalRecordingDuration(),
                       vad.speechSampleCount(), vad.silenceAfterSpeech(), nullptr};
  // The copy is made only where the transcription at the end of speech may
  // want it (maybeSpeculate() decides), and once per pause.
  const double speechSeconds = static_cast<double>(progress.speechSampleCount) / 16000.0;
  if (withSpeech && progress.silenceAfterSpeech >= kSpeculationSilence &&
      progress.totalRecordingDuration < chunkDuration && speechSeconds >= minSpeechToTranscribe) {
    if (!side.speechCopy || side.speechCopy->size() != progress.speechSampleCount) {
      const auto speech = vad.bufferedSpeech();
      side.speechCopy = std::make_shared<const std::vector<float>>(speech.begin(), speech.end());
    }
    progress.speech = side.speechCopy;
  }
  return progress;
}

Task<StreamingTranscriptionService::VADStep> StreamingTranscriptionService::onVADQueue(
    Executor& queue, std::shared_ptr<VADSide> side, std::function<VADStep(VADSide&)> job) {
  Completion<VADStep> done;
  // The job holds the processor: it may run after the service is gone.
  queue.post([side = std::move(side), job = std::move(job), done] {
    VADStep step = job(*side);
    step.logLines = side->processor.takeLogLines();
    done.resolve(std::move(step));
  });
  VADStep step = co_await done;
  co_return step;
}

Task<Status> StreamingTranscriptionService::initialize() {
  const auto start = main_.clock().monotonicNow();
  // NOTE: before the first job on the queue, which the post orders after it.
  Status status = co_await vad_->processor.initialize();
  writeProcessorLines(vad_->processor.takeLogLines());
  if (status.ok()) vadLog(LogLevel::INFO, "VAD initialized in " + formatFixed(secondsSince(main_.clock(), start), 2) + "s");
  co_return status;
}

void StreamingTranscriptionService::applyChunkDuration() {
  vadQueue_->post([side = vad_, seconds = transcriptionChunkDuration] { side->processor.transcriptionChunkDuration = seconds; });
}

Task<void> StreamingTranscriptionService::startSession(std::optional<Uuid> recordId) {
  dropSpeculation("a new session started");
  ++session_;
  ++feed_;
  auto alive = alive_.weak();
  sessionStartDate_ = main_.clock().now();
  sessionRecordId_ = recordId.value_or(Uuid::random());
  sessionStartMonotonic_ = main_.clock().monotonicNow();
  auto started = onVADQueue(*vadQueue_, vad_, [](VADSide& side) {
    side.processor.startSession();
    side.speechCopy.reset();
    return VADStep{};
  });
  VADStep step = co_await std::move(started);
  writeProcessorLines(step.logLines);
  if (alive.expired()) co_return;
  vadProgress_ = {};
  if (speechSegmenter_) resetMeetingSegmentation();
  accumulatedText = "";
  segmentCount = 0;
  processingProgress = "";
  pendingSegments_.clear();
  pendingSegmentIndices_.clear();
  transcribedSegments_.clear();
  appleSpeechSegments_.clear();
  nextSegmentIndex_ = 0;
  appleSpeechAccumulatedText_.clear();
  appleSpeechTotalTime_ = 0;
  isTranscribingSegment_ = false;
  takenSegments_ = 0;
  streamSamplesTaken_ = 0;
  lastSegmentFailure_.reset();
  isProcessing = true;
  vadLog(LogLevel::INFO, std::string("Session started (meeting=") + (speechSegmenter_ ? "true" : "false") + ")");
  co_return;
}

void StreamingTranscriptionService::abandonSession() {
  dropSpeculation("the recording was cancelled");
  ++feed_;
  isProcessing = false;
  pendingSegments_.clear();
  pendingSegmentIndices_.clear();
  processingProgress = "";
}

Task<void> StreamingTranscriptionService::queueSegment(SpeechSegment segment) {
  const int index = nextSegmentIndex_++;
  pendingSegments_.push_back(std::move(segment));
  pendingSegmentIndices_.push_back(index);
  segmentCount = static_cast<int>(pendingSegments_.size() + transcribedSegments_.size());
  if (onSegmentQueued) onSegmentQueued(index);
  co_await processNextSegment();
}

Task<Status> StreamingTranscriptionService::processAudio(std::vector<float> samples) {
  if (!isProcessing.get()) co_return Status::success();
  auto alive = alive_.weak();
  const uint64_t feed = feed_;
  const bool meeting = static_cast<bool>(speechSegmenter_);
  // In a meeting the segmenter takes all the speech at once.
  const bool withSpeech = speculatesAtEndOfSpeech && !meeting;
  auto processed = onVADQueue(*vadQueue_, vad_,
                              [samples = std::move(samples), meeting, withSpeech,
                               chunkDuration = transcriptionChunkDuration](VADSide& side) {
                                VADStep step;
                                auto result = side.processor.processAudio(samples);
                                if (!result.ok()) {
                                  step.error = result.error();
                                } else {
                                  if (*result) step.segment = std::move(**result);
                                  if (meeting) step.drained = side.processor.drainSpeechBuffer();
                                }
                                if (step.segment || meeting) side.speechCopy.reset();
                                step.progress = progressOf(side, withSpeech, chunkDuration);
                                return step;
                              });
  VADStep step = co_await std::move(processed);
  writeProcessorLines(step.logLines);
  // Abandoned or restarted meanwhile: the chunk counts no more, as if it had
  // come after the end.
  if (alive.expired() || feed != feed_) co_return Status::success();
  vadProgress_ = std::move(step.progress);
  if (step.error) co_return *step.error;
  if (meeting) {
    // NOTE: a segmenter switched off meanwhile leaves nothing to hand the speech to.
    if (speechSegmenter_) co_await processMeetingAudio(std::move(step.drained));
  } else if (step.segment) {
    co_await queueSegment(std::move(*step.segment));
  } else {
    maybeSpeculate();
  }
  if (alive.expired()) co_return Status::success();
  const bool speaking = vadProgress_.isCurrentlySpeaking;
  if (speaking != isSpeechDetected.get()) isSpeechDetected = speaking;
  co_return Status::success();
}

Task<void> StreamingTranscriptionService::forceEmitForContextEvent() {
  // The processor emits nothing itself while the segmenter is present.
  if (speechSegmenter_) co_return;
  auto alive = alive_.weak();
  const uint64_t feed = feed_;
  auto emitted = onVADQueue(*vadQueue_, vad_, [](VADSide& side) {
    VADStep step;
    step.segment = side.processor.forceEmitForContextEvent();
    if (step.segment) side.speechCopy.reset();
    step.progress = progressOf(side, false, 0);
    return step;
  });
  VADStep step = co_await std::move(emitted);
  writeProcessorLines(step.logLines);
  if (alive.expired() || feed != feed_) co_return;
  vadProgress_ = std::move(step.progress);
  if (step.segment) co_await queueSegment(std::move(*step.segment));
}

void StreamingTranscriptionService::resetMeetingSegmentation() {
  speechSegmenter_->reset();
  if (continuousSpeakerTracker_) continuousSpeakerTracker_->reset();
  meetingOrigin_ = main_.clock().monotonicNow();
}

double StreamingTranscriptionService::meetingOffset() const {
  return std::chrono::duration<double>(meetingOrigin_ - sessionStartMonotonic_).count();
}

Task<void> StreamingTranscriptionService::enableMeetingSegmentation() {
  if (speechSegmenter_) co_return;
  dropSpeculation("meeting segmentation began");
  speechSegmenter_ = std::make_unique<SpeechSegmenter>(main_.clock());
  continuousSpeakerTracker_ = std::make_unique<ContinuousSpeakerTracker>(
      services_.speakerEmbedder ? *services_.speakerEmbedder : noSpeakerEmbedder(), main_.clock(),
      services_.speakerEmbeddingQueue, &main_);
  resetMeetingSegmentation();
  vadLog(LogLevel::INFO, "Meeting segmentation enabled (with continuous speaker tracker)");
  auto alive = alive_.weak();
  const uint64_t feed = feed_;
  // Speech that ended before the switch is an utterance of its own: held
  // for the segmenter's pause rules it would wait for the next one and
  // merge with it. Speech still going on goes to the segmenter with the
  // time it began.
  auto switched = onVADQueue(*vadQueue_, vad_, [](VADSide& side) {
    VADStep step;
    side.processor.emissionDisabled = true;
    step.segment = side.processor.emitSpeechBeforePause();
    if (step.segment) side.speechCopy.reset();
    return step;
  });
  VADStep step = co_await std::move(switched);
  writeProcessorLines(step.logLines);
  if (alive.expired() || feed != feed_ || !step.segment) co_return;
  const int index = nextSegmentIndex_++;
  pendingSegments_.push_back(std::move(*step.segment));
  pendingSegmentIndices_.push_back(index);
  segmentCount = static_cast<int>(pendingSegments_.size() + transcribedSegments_.size());
  if (onSegmentQueued) onSegmentQueued(index);
  // The owner switches both sides one after the other: it does not wait for
  // this transcription.
  spawn(main_, processNextSegment());
}

Task<void> StreamingTranscriptionService::disableMeetingSegmentation() {
  if (!speechSegmenter_) co_return;
  speechSegmenter_.reset();
  continuousSpeakerTracker_.reset();
  vadQueue_->post([side = vad_] { side->processor.emissionDisabled = false; });
  vadLog(LogLevel::INFO, "Meeting segmentation disabled");
}

// Segmenter times count from the last reset; the queue holds session seconds.
void StreamingTranscriptionService::queueMeetingSegment(SpeechSegmenter::Segment segment, bool withIndex) {
  const double offset = meetingOffset();
  SpeechSegment queued{std::move(segment.samples), segment.duration, segment.startTime + offset,
                       segment.endTime + offset, segment.endSample};
  const int index = withIndex ? nextSegmentIndex_++ : -1;
  pendingSegments_.push_back(std::move(queued));
  pendingSegmentIndices_.push_back(index);
  if (withIndex && onSegmentQueued) onSegmentQueued(index);
}

// The processor's seconds count from the session start, the segmenter's from its reset.
SpeechSegmenter::Timing StreamingTranscriptionService::meetingTiming(const VADProcessor::DrainResult& drained) const {
  const double offset = meetingOffset();
  return {drained.startTime - offset, drained.currentTime - offset, drained.endSample};
}

Task<void> StreamingTranscriptionService::processMeetingAudio(VADProcessor::DrainResult drained) {
  auto segments = speechSegmenter_->process(drained.samples, drained.isCurrentlySpeaking, meetingTiming(drained));
  const auto turnStarted = speechSegmenter_->turnStartedAt();
  if (!drained.samples.empty() && continuousSpeakerTracker_) continuousSpeakerTracker_->feed(drained.samples);
  if (!segments.empty()) {
    for (auto& segment : segments) queueMeetingSegment(std::move(segment), false);
    segmentCount = static_cast<int>(pendingSegments_.size() + transcribedSegments_.size());
  }
  // Told before any transcription is awaited: the other side's turn ends
  // as this one begins, not a segment later.
  if (turnStarted && onMeetingTurnStarted) onMeetingTurnStarted(*turnStarted);
  if (!segments.empty()) co_await processNextSegment();
}

void StreamingTranscriptionService::endTurnBefore(SteadyTime otherSideStart) {
  // NOTE: once the session ends, its end flushes what is left as it is.
  if (!speechSegmenter_ || !isProcessing.get()) return;
  auto segments = speechSegmenter_->endTurnBefore(otherSideStart);
  if (segments.empty()) return;
  for (auto& segment : segments) queueMeetingSegment(std::move(segment), false);
  segmentCount = static_cast<int>(pendingSegments_.size() + transcribedSegments_.size());
  spawn(main_, processNextSegment());
}

void StreamingTranscriptionService::updateAccumulatedText() {
  std::vector<std::pair<double, std::string>> parts;
  for (const auto& s : transcribedSegments_) parts.emplace_back(s.startTime, s.text);
  accumulatedText = joinByStartTime(std::move(parts));
}

Task<void> StreamingTranscriptionService::processNextSegment() {
  if (isTranscribingSegment_ || pendingSegments_.empty()) co_return;
  isTranscribingSegment_ = true;
  ++takenSegments_;
  const uint64_t session = session_;
  // A new session may start while this segment is transcribed (a cancel,
  // then the next recording): its audio stays the one of this session.
  const WallTime sessionStart = sessionStartDate_;
  const Uuid recordId = sessionRecordId_;
  auto alive = alive_.weak();

  SpeechSegment segment = std::move(pendingSegments_.front());
  pendingSegments_.erase(pendingSegments_.begin());
  streamSamplesTaken_ = std::max(streamSamplesTaken_, segment.endSample);
  int index = -1;
  if (!pendingSegmentIndices_.empty()) {
    index = pendingSegmentIndices_.front();
    pendingSegmentIndices_.erase(pendingSegmentIndices_.begin());
  }
  if (speculation_) {
    // A taken segment sends the recording down the streaming path; the
    // transcription ahead is of no use, and the engine is the worker's next.
    dropSpeculation("a segment went to the worker");
    if (auto running = speculation_; running && running->running) {
      auto ended = waitFor(running);
      co_await std::move(ended);
      if (alive.expired()) co_return;
    }
  }
  const size_t n = transcribedSegments_.size();
  const std::string progress = "Transcribing segment " + std::to_string(n + 1) + "...";
  processingProgress = progress;
  if (onProgressUpdate) onProgressUpdate(progress);
  const auto start = main_.clock().monotonicNow();

  // The comparison recogniser runs beside the transcription.
  auto comparison = std::make_shared<std::optional<SegmentTranscriber::Comparison>>();
  Completion<Unit> comparisonDone;
  spawn(main_, services_.transcriber->transcribeComparison(segment.samples),
        [comparison, comparisonDone](SegmentTranscriber::Comparison c) {
          *comparison = std::move(c);
          comparisonDone.resolve(Unit{});
        });

  // NOTE: no co_await inside ?: — GCC 12 mishandles the temporaries there.
  Result<std::string> text = Error("not transcribed");
  if (services_.transcriber->shouldUseAPI())
    text = co_await services_.transcriber->transcribeAPI(segment.samples, segment.duration);
  else
    text = co_await services_.transcriber->transcribeLocal(segment.samples);
  if (alive.expired()) co_return;
  // The speaker entries of the segment's span may still be computed.
  if (continuousSpeakerTracker_ && continuousSpeakerTracker_->checksInFlight() > 0) {
    co_await continuousSpeakerTracker_->settled();
    if (alive.expired()) co_return;
  }
  const bool current = session == session_;

  // A failed segment's audio is kept too: Transcribe again reads it.
  if (services_.saveAudio) {
    const auto date = sessionStart + std::chrono::duration_cast<WallTime::duration>(
                                         std::chrono::duration<double>(segment.startTime));
    services_.saveAudio(segment.samples, date, static_cast<bool>(speechSegmenter_), recordId);
  }
  if (!text.ok()) {
    vadLog(LogLevel::ERROR, "Failed to transcribe segment: " + text.error().message);
    if (current) lastSegmentFailure_ = text.error().message;
  } else {
    const std::string clean(trimmingWhitespaceAndNewlines(*text));
    if (!clean.empty() && current) {
      int speaker = -1;
      std::optional<std::vector<SpeakerTimelineEntry>> timeline;
      if (continuousSpeakerTracker_) {
        // Entry times move to session seconds as the segment's did.
        const double offset = meetingOffset();
        std::vector<ContinuousSpeakerTracker::SpeakerEntry> inSpan;
        for (auto e : continuousSpeakerTracker_->timeline()) {
          e.timestamp += offset;
          if (segment.startTime <= e.timestamp && e.timestamp <= segment.endTime) inSpan.push_back(e);
        }
        if (!inSpan.empty()) {
          speaker = voteSpeaker(inSpan);
          timeline.emplace();
          for (const auto& e : inSpan)
            timeline->push_back({absoluteMs(sessionStartDate_, e.timestamp), e.speakerIndex,
                                 static_cast<int64_t>(std::trunc(e.duration * 1000.0))});
        }
      }
      transcribedSegments_.push_back({segment.startTime, segment.endTime, clean, speaker});
      updateAccumulatedText();
      const int64_t startMs = absoluteMs(sessionStartDate_, segment.startTime);
      const int64_t endMs = absoluteMs(sessionStartDate_, segment.endTime);
      if (onSegmentTranscribed) onSegmentTranscribed(index, clean, startMs, endMs, speaker, timeline);
      if (onIntermediateUpdate) onIntermediateUpdate(accumulatedText.get());
    }
    vadLog(LogLevel::DEBUG, "Segment " + std::to_string(n + 1) + " (" + formatFixed(segment.duration, 1) +
                                "s audio) transcribed in " + formatFixed(secondsSince(main_.clock(), start), 2) +
                                "s: " + graphemes::substr(clean, 0, 50) + "...");
  }

  co_await comparisonDone;
  if (alive.expired()) co_return;
  if (session == session_) {
    if (*comparison) {
      const std::string t = (*comparison)->text ? std::string(trimmingWhitespaceAndNewlines(*(*comparison)->text)) : std::string();
      if (!t.empty()) appleSpeechSegments_.push_back({segment.startTime, t});
      appleSpeechTotalTime_ += (*comparison)->seconds;
      std::vector<std::pair<double, std::string>> parts;
      for (const auto& s : appleSpeechSegments_) parts.emplace_back(s.startTime, s.text);
      appleSpeechAccumulatedText_ = joinByStartTime(std::move(parts));
    }
    isTranscribingSegment_ = false;
    processingProgress = "";
    if (!pendingSegments_.empty()) co_await processNextSegment();
  }
}

Task<std::string> StreamingTranscriptionService::endSession() {
  const auto t0 = main_.clock().monotonicNow();
  isProcessing = false;
  auto alive = alive_.weak();
  const bool meeting = static_cast<bool>(speechSegmenter_);
  // Queued behind the chunks fed before the end: the final segment holds them.
  auto ended = onVADQueue(*vadQueue_, vad_, [meeting](VADSide& side) {
    VADStep step;
    if (meeting) step.drained = side.processor.drainSpeechBuffer();
    step.segment = side.processor.endSession();
    side.speechCopy.reset();
    step.progress = progressOf(side, false, 0);
    return step;
  });
  VADStep step = co_await std::move(ended);
  if (alive.expired()) {
    writeProcessorLines(step.logLines);
    co_return std::string();
  }
  vadProgress_ = std::move(step.progress);
  if (speechSegmenter_) {
    auto& drained = step.drained;
    if (!drained.samples.empty())
      for (auto& segment : speechSegmenter_->process(drained.samples, false, meetingTiming(drained)))
        queueMeetingSegment(std::move(segment), true);
    for (auto& segment : speechSegmenter_->flush()) queueMeetingSegment(std::move(segment), true);
    if (continuousSpeakerTracker_ &&
        continuousSpeakerTracker_->speechSinceLastCheck() >= static_cast<size_t>(SpeakerEmbeddingService::minSamples))
      continuousSpeakerTracker_->checkSpeaker();
  }
  // Its lines come after the segmenter's, as when the processor ran here.
  writeProcessorLines(step.logLines);
  if (auto& last = step.segment) {
    if (last->duration >= minSpeechToTranscribe) {
      const int index = nextSegmentIndex_++;
      pendingSegments_.push_back(std::move(*last));
      pendingSegmentIndices_.push_back(index);
      if (onSegmentQueued) onSegmentQueued(index);
    } else {
      vadLog(LogLevel::DEBUG, "Skipping short segment: " + formatFixed(last->duration, 2) + "s < " +
                                  formatFixed(minSpeechToTranscribe, 2) + "s");
    }
  }
  processingProgress = "Finalizing transcription...";
  const auto t1 = main_.clock().monotonicNow();
  while (!pendingSegments_.empty()) {
    co_await processNextSegment();
    co_await sleepFor(main_, 100ms);
  }
  while (isTranscribingSegment_) co_await sleepFor(main_, 100ms);
  const double transcribeTime = secondsSince(main_.clock(), t1);
  processingProgress = "";

  std::vector<std::pair<double, std::string>> parts;
  for (const auto& s : transcribedSegments_) parts.emplace_back(s.startTime, s.text);
  const std::string joined(trimmingWhitespaceAndNewlines(joinByStartTime(std::move(parts))));
  const auto t2 = main_.clock().monotonicNow();
  std::string finalText = services_.postProcess ? services_.postProcess(joined) : joined;
  const double postTime = secondsSince(main_.clock(), t2);
  vadLog(LogLevel::INFO, "endSession completed in " + formatFixed(secondsSince(main_.clock(), t0), 2) + "s (transcribe: " +
                             formatFixed(transcribeTime, 2) + "s, post: " + formatFixed(postTime, 3) + "s)");
  vadLog(LogLevel::DEBUG, "Final text (" + std::to_string(graphemes::count(finalText)) +
                              " chars): " + graphemes::substr(finalText, 0, 100) + "...");
  co_return finalText;
}

Task<StreamingTranscriptionService::CombinedSpeech> StreamingTranscriptionService::combineSpeechSegments() {
  isProcessing = false;
  auto alive = alive_.weak();
  // Queued behind the chunks fed before the end: the final segment holds them.
  auto ended = onVADQueue(*vadQueue_, vad_, [](VADSide& side) {
    VADStep step;
    step.segment = side.processor.endSession();
    side.speechCopy.reset();
    step.progress = progressOf(side, false, 0);
    return step;
  });
  VADStep step = co_await std::move(ended);
  writeProcessorLines(step.logLines);
  if (alive.expired()) co_return CombinedSpeech{};
  vadProgress_ = std::move(step.progress);
  if (auto& last = step.segment; last && last->duration >= minSpeechToTranscribe)
    pendingSegments_.push_back(std::move(*last));
  std::stable_sort(pendingSegments_.begin(), pendingSegments_.end(),
                   [](const SpeechSegment& a, const SpeechSegment& b) { return a.startTime < b.startTime; });
  CombinedSpeech combined;
  combined.startMs = absoluteMs(sessionStartDate_, pendingSegments_.empty() ? 0.0 : pendingSegments_.front().startTime);
  for (const auto& s : pendingSegments_) {
    combined.samples.insert(combined.samples.end(), s.samples.begin(), s.samples.end());
    combined.seconds += s.duration;
  }
  const size_t count = pendingSegments_.size();
  pendingSegments_.clear();
  processingProgress = "";
  vadLog(LogLevel::DEBUG, "Combined " + std::to_string(count) + " speech segments: " + formatFixed(combined.seconds, 1) +
                              "s of speech");
  co_return combined;
}

void StreamingTranscriptionService::maybeSpeculate() {
  if (speculation_) {
    // Every speech chunk joins the buffer, so its length tells new speech.
    const bool newSpeech =
        speculation_->speechSamples != vadProgress_.speechSampleCount || !pendingSegments_.empty();
    if (newSpeech) dropSpeculation("speech resumed");
    // One run at a time: a cancelled one still going is looked at again when
    // it ends; a finished current one waits for the stop.
    if (speculation_) return;
  }
  if (!speculatesAtEndOfSpeech || !isProcessing.get() || speechSegmenter_ || takenSegments_ > 0 ||
      !pendingSegments_.empty())
    return;
  const VADProgress& vad = vadProgress_;
  // NOTE: counted from the last speech frame, not from the detector's end
  // event: that one waits for the longer silence that ends a segment and
  // comes a chunk later, time the run has then lost.
  if (vad.silenceAfterSpeech < kSpeculationSilence) return;
  // The stop would end a recording this long on the streaming path.
  if (vad.totalRecordingDuration >= transcriptionChunkDuration) return;
  // Speech the stop would drop as too short gives it nothing to transcribe.
  const auto& speech = vad.speech;
  if (!speech || speech->empty() || static_cast<double>(speech->size()) / 16000.0 < minSpeechToTranscribe) return;
  // NOTE: never ahead to the cloud: it would send audio the user may still cancel.
  if (services_.transcriber->shouldUseAPI()) return;

  auto run = std::make_shared<Speculation>();
  run->session = session_;
  run->input = speech;
  run->speechSamples = speech->size();
  speculation_ = run;
  spawn(main_, runSpeculation(std::move(run), services_.transcriber));
}

Task<void> StreamingTranscriptionService::runSpeculation(std::shared_ptr<Speculation> run, SegmentTranscriber* transcriber) {
  auto alive = alive_.weak();
  Result<std::string> text = Error("not transcribed");
  if (!run->cancel.isCancelled()) {
    // NOTE: the task is made in its own statement: GCC 12 destroys temporary
    // arguments in a co_await expression twice.
    auto running = transcriber->transcribeLocalSpeculatively(*run->input, run->cancel.token());
    text = co_await std::move(running);
  }
  run->running = false;
  run->result = std::move(text);
  for (auto& waiter : std::exchange(run->waiters, {})) waiter.resolve(Unit{});
  if (alive.expired()) co_return;
  if (speculation_ == run && run->cancel.isCancelled()) {
    speculation_.reset();
    maybeSpeculate();
  }
}

Task<void> StreamingTranscriptionService::waitFor(std::shared_ptr<Speculation> run) {
  if (!run->running) co_return;
  Completion<Unit> ended;
  run->waiters.push_back(ended);
  co_await ended;
}

void StreamingTranscriptionService::dropSpeculation(const std::string& why) {
  if (!speculation_) return;
  if (!speculation_->cancel.isCancelled()) {
    speculation_->cancel.cancel();
    vadLog(LogLevel::DEBUG, "Transcription ahead of the stop dropped: " + why);
  }
  if (!speculation_->running) speculation_.reset();
}

void StreamingTranscriptionService::cancelSpeculation() { dropSpeculation("not wanted at the stop"); }

Task<std::optional<std::string>> StreamingTranscriptionService::takeSpeculativeText(const std::vector<float>& speech) {
  auto run = speculation_;
  if (!run) co_return std::nullopt;
  auto alive = alive_.weak();
  const bool sameInput = run->session == session_ && !run->cancel.isCancelled() && run->input->size() == speech.size() &&
                         std::memcmp(run->input->data(), speech.data(), speech.size() * sizeof(float)) == 0;
  if (!sameInput) dropSpeculation("the speech at the stop differs");
  auto ended = waitFor(run);
  co_await std::move(ended);
  if (alive.expired()) co_return std::nullopt;
  if (speculation_ == run) speculation_.reset();
  if (!sameInput || run->cancel.isCancelled() || !run->result || !run->result->ok()) co_return std::nullopt;
  vadLog(LogLevel::INFO, "Using the transcription started at the end of speech");
  co_return run->result->value();
}

std::vector<StreamingTranscriptionService::TimestampedSegment> StreamingTranscriptionService::timestampedSegments() const {
  std::vector<TimestampedSegment> out;
  for (const auto& s : transcribedSegments_)
    out.push_back({absoluteMs(sessionStartDate_, s.startTime), absoluteMs(sessionStartDate_, s.endTime), s.text,
                   s.speakerIndex});
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.startMs < b.startMs; });
  return out;
}

}  // namespace voxlet
