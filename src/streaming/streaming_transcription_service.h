#pragma once
// Turns the live 16 kHz sample stream of one source into speech segments while
// the recording runs, transcribes them one at a time as they arrive (with the
// comparison recogniser alongside), and at the end returns the whole text
// cleaned by the vocabulary post-processor. The short path hands back the
// untranscribed speech instead (combineSpeechSegments).
//
// Main thread only; every operation is a Task that resumes on the main
// executor. Results of a replaced session never reach the new one: each
// session has a number, checked before a result is recorded.
//
// The voice-activity processor (its network runs on every chunk) lives on a
// serial queue of its own and is touched nowhere else: each operation on it
// is posted there in call order, and its answer (segments, the speech it
// holds, its log lines) comes back to the main thread. A chunk's answer that
// arrives after the session was abandoned or restarted is dropped.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/speech_segmenter.h"
#include "audio/vad_processor.h"
#include "platform/async/executor.h"
#include "platform/async/serial_queue.h"
#include "platform/async/task.h"
#include "platform/observable.h"
#include "platform/uuid.h"
#include "platform/weak_self.h"
#include "streaming/continuous_speaker_tracker.h"

namespace voxlet {

struct SpeakerTimelineEntry {
  int64_t timestampMs = 0;
  int speakerIndex = -1;
  int64_t durationMs = 0;
  bool operator==(const SpeakerTimelineEntry&) const = default;
};

// What the service needs to turn a segment into text.
class SegmentTranscriber {
 public:
  struct Comparison {
    std::optional<std::string> text;
    double seconds = 0;
  };
  virtual ~SegmentTranscriber() = default;
  virtual bool shouldUseAPI() = 0;
  virtual Task<Result<std::string>> transcribeLocal(std::vector<float> samples) = 0;
  virtual Task<Result<std::string>> transcribeAPI(std::vector<float> samples, double duration) = 0;
  // The comparison recogniser; never fails.
  virtual Task<Comparison> transcribeComparison(std::vector<float> samples) = 0;
  // A local transcription started before it is known to be wanted: it writes
  // no log line, and once `cancel` is raised it ends as soon as the engine
  // allows, failing. By default there is none, and nothing runs ahead.
  virtual Task<Result<std::string>> transcribeLocalSpeculatively(std::vector<float> samples, CancellationToken cancel) {
    (void)samples;
    (void)cancel;
    co_return Error("No transcription ahead of the stop");
  }
};

struct StreamingServices {
  VoiceActivityDetectorFactory detectorFactory;
  SegmentTranscriber* transcriber = nullptr;
  std::function<std::string(const std::string&)> postProcess;
  // Keeps a transcribed segment's audio: `date` is when it starts, `recordId`
  // the history row of the session that heard it.
  std::function<void(std::vector<float> samples, WallTime date, bool meeting, const Uuid& recordId)> saveAudio;
  // The speaker model of meeting mode; without one no speaker is attributed.
  SpeakerEmbedder* speakerEmbedder = nullptr;
  // Where the speaker network runs (a serial queue); none: on the main thread.
  Executor* speakerEmbeddingQueue = nullptr;
  // Where the voice-activity processor runs, one job at a time in posting
  // order; none: a serial queue with a thread of its own.
  Executor* vadQueue = nullptr;
};

class StreamingTranscriptionService {
 public:
  struct TranscribedSegment {
    double startTime = 0, endTime = 0;
    std::string text;
    int speakerIndex = -1;
  };
  struct TimestampedSegment {
    int64_t startMs = 0, endMs = 0;
    std::string text;
    int speakerIndex = -1;
  };
  struct CombinedSpeech {
    std::vector<float> samples;
    double seconds = 0;
    // When the speech began, milliseconds since the epoch (the session's
    // start without speech).
    int64_t startMs = 0;
  };

  StreamingTranscriptionService(MainExecutor& main, VADConfiguration vadConfig, double transcriptionChunkDuration,
                                StreamingServices services);
  ~StreamingTranscriptionService();

  Task<Status> initialize();
  void applyChunkDuration();
  // `recordId`: the history row the session's audio belongs to; a session
  // without one gets an id of its own, so its audio is nobody else's.
  Task<void> startSession(std::optional<Uuid> recordId = std::nullopt);
  Task<Status> processAudio(std::vector<float> samples);
  Task<void> forceEmitForContextEvent();
  Task<std::string> endSession();
  Task<CombinedSpeech> combineSpeechSegments();

  // Meeting mode: a rule-based segmenter cuts the speech and a speaker
  // tracker labels it. Both may be switched in any state, also mid-session.
  Task<void> enableMeetingSegmentation();
  Task<void> disableMeetingSegmentation();
  bool isMeetingSegmentationEnabled() const { return static_cast<bool>(speechSegmenter_); }
  // Beside the other side of a meeting (the microphone's stream and the
  // system audio's): when this side's speech starts after a pause,
  // onMeetingTurnStarted is called with the moment it began (on the main
  // thread, within processAudio(), before the chunk's segments are
  // transcribed); the owner passes it to the other side's endTurnBefore(),
  // also on the main thread, which ends that side's open segment there. Both
  // sides' moments are their detectors' times on the shared clock.
  std::function<void(SteadyTime speechStart)> onMeetingTurnStarted;
  void endTurnBefore(SteadyTime otherSideStart);
  std::vector<TimestampedSegment> timestampedSegments() const;

  // Abandons the session without a result (cancel).
  void abandonSession();

  // Transcription at the end of speech. While a short solo recording runs
  // and kSpeculationSilence has passed since its last speech frame, the
  // speech so far (what combineSpeechSegments() would hand
  // back) is transcribed locally in the background, so that a stop coming
  // before new speech finds its text ready or under way. New speech cancels
  // the run. One run at a time: a new one waits until the last has ended.
  // Never in meeting mode, with the cloud API, once segments were taken or
  // once the recording reached the chunk duration. Off until the owner sets it.
  bool speculatesAtEndOfSpeech = false;
  static constexpr double kSpeculationSilence = 0.6;
  // The text of the run started at the end of speech when its input was
  // exactly `speech` (byte for byte), waiting for it while it runs. Nothing
  // when there is no such run or it failed; a run on other input is
  // cancelled and waited for, so that no other transcription overlaps it.
  Task<std::optional<std::string>> takeSpeculativeText(const std::vector<float>& speech);
  // Gives up the run started at the end of speech; nothing of it is kept.
  void cancelSpeculation();

  Published<bool> isProcessing{false};
  Published<std::string> accumulatedText;
  Published<int> segmentCount{0};
  Published<std::string> processingProgress;
  Published<bool> isSpeechDetected{false};

  double transcriptionChunkDuration;
  std::function<void(int index)> onSegmentQueued;
  std::function<void(int index, const std::string& text, int64_t startMs, int64_t endMs, int speakerIndex,
                     const std::optional<std::vector<SpeakerTimelineEntry>>& timeline)>
      onSegmentTranscribed;
  std::function<void(const std::string&)> onProgressUpdate;
  std::function<void(const std::string&)> onIntermediateUpdate;

  // What the voice-activity processor reported after its last operation of
  // this session (reset by startSession()).
  struct VADProgress {
    bool isCurrentlySpeaking = false;
    double totalSpeechDuration = 0;
    double totalRecordingDuration = 0;
    size_t speechSampleCount = 0;
    double silenceAfterSpeech = 0;
    // The speech it holds, copied only once a pause could start the
    // transcription at the end of speech.
    std::shared_ptr<const std::vector<float>> speech;
  };
  const VADProgress& vadProgress() const { return vadProgress_; }
  // The processor itself: only on the voice-activity queue.
  VADProcessor& vadProcessor();
  const std::vector<TranscribedSegment>& transcribedSegments() const { return transcribedSegments_; }
  size_t pendingSegmentCount() const { return pendingSegments_.size(); }
  const std::string& appleSpeechAccumulatedText() const { return appleSpeechAccumulatedText_; }
  double appleSpeechTotalTime() const { return appleSpeechTotalTime_; }
  WallTime sessionStartDate() const { return sessionStartDate_; }
  // Whether the worker took a segment this session (it is then only in the
  // streaming result, never in combineSpeechSegments()).
  bool hasTakenSegments() const { return takenSegments_ > 0; }
  // How much of the session's fed stream (samples) the segments the worker
  // took cover: their audio is kept by the worker, transcribed or failed;
  // the stream from here on is in no such segment.
  size_t streamSamplesTaken() const { return streamSamplesTaken_; }
  // The last failed segment transcription of this session, if any.
  const std::optional<std::string>& lastSegmentFailure() const { return lastSegmentFailure_; }

  // One chunk of the voice-activity processor, the least speech it passes
  // on: a single short word is still a dictation.
  static constexpr double minSpeechToTranscribe = static_cast<double>(VADProcessor::kChunkSize) / 16000.0;

  // Absolute milliseconds of an offset into the session.
  static int64_t absoluteMs(WallTime sessionStart, double offsetSeconds);
  // The speaker of a segment from the tracker entries in its span: the most
  // frequent index, ties going to the speaker met first; -1 without entries.
  static int voteSpeaker(const std::vector<ContinuousSpeakerTracker::SpeakerEntry>& entries);

  ContinuousSpeakerTracker* speakerTracker() { return continuousSpeakerTracker_.get(); }

 private:
  Task<void> queueSegment(SpeechSegment segment);
  Task<void> processNextSegment();
  void updateAccumulatedText();
  Task<void> processMeetingAudio(VADProcessor::DrainResult drained);
  SpeechSegmenter::Timing meetingTiming(const VADProcessor::DrainResult& drained) const;
  void queueMeetingSegment(SpeechSegmenter::Segment segment, bool withIndex);
  void resetMeetingSegmentation();
  double meetingOffset() const;

  // The processor and what its queue keeps between jobs.
  struct VADSide {
    VADProcessor processor;
    // The copy of the speech last handed out, reused while the speech stays.
    std::shared_ptr<const std::vector<float>> speechCopy;
  };
  // What one job on the processor's queue hands back.
  struct VADStep {
    std::optional<Error> error;
    std::optional<SpeechSegment> segment;
    VADProcessor::DrainResult drained;
    VADProgress progress;
    std::vector<std::string> logLines;
  };
  static VADProgress progressOf(VADSide& side, bool withSpeech, double chunkDuration);
  // Runs `job` on the processor's queue and resumes on the main executor.
  static Task<VADStep> onVADQueue(Executor& queue, std::shared_ptr<VADSide> side,
                                  std::function<VADStep(VADSide&)> job);

  // One transcription started at the end of speech.
  struct Speculation {
    uint64_t session = 0;
    std::shared_ptr<const std::vector<float>> input;
    size_t speechSamples = 0;  // the speech held when it began; more means new speech
    CancellationSource cancel;
    bool running = true;
    std::optional<Result<std::string>> result;
    std::vector<Completion<Unit>> waiters;
  };
  void maybeSpeculate();
  Task<void> runSpeculation(std::shared_ptr<Speculation> run, SegmentTranscriber* transcriber);
  void dropSpeculation(const std::string& why);
  static Task<void> waitFor(std::shared_ptr<Speculation> run);

  MainExecutor& main_;
  VADConfiguration vadConfig_;
  StreamingServices services_;
  std::shared_ptr<VADSide> vad_;
  VADProgress vadProgress_;
  // Raised when a session is started or abandoned: the chunks fed before
  // then no longer count.
  uint64_t feed_ = 0;
  std::vector<SpeechSegment> pendingSegments_;
  std::vector<int> pendingSegmentIndices_;
  int nextSegmentIndex_ = 0;
  std::vector<TranscribedSegment> transcribedSegments_;
  bool isTranscribingSegment_ = false;
  struct ComparisonSegment {
    double startTime;
    std::string text;
  };
  std::vector<ComparisonSegment> appleSpeechSegments_;
  std::string appleSpeechAccumulatedText_;
  double appleSpeechTotalTime_ = 0;
  WallTime sessionStartDate_;
  Uuid sessionRecordId_;
  SteadyTime sessionStartMonotonic_;
  std::unique_ptr<SpeechSegmenter> speechSegmenter_;
  std::unique_ptr<ContinuousSpeakerTracker> continuousSpeakerTracker_;
  // When the segmenter and the tracker were last reset: their seconds count
  // from here, not from the session start, when meeting mode began mid-session.
  SteadyTime meetingOrigin_;
  uint64_t session_ = 0;
  int takenSegments_ = 0;
  size_t streamSamplesTaken_ = 0;
  std::optional<std::string> lastSegmentFailure_;
  std::shared_ptr<Speculation> speculation_;
  WeakSelf<StreamingTranscriptionService> alive_{this};
  // Declared last: destroying it finishes the jobs already posted.
  std::unique_ptr<SerialQueue> ownVADQueue_;
  Executor* vadQueue_;
};

// Joins the texts ordered by start time (stable) with one blank.
std::string joinByStartTime(std::vector<std::pair<double, std::string>> parts);

}  // namespace voxlet
