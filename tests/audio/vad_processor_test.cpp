#include "audio/vad_processor.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/scripted_vad_detector.h"
#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {

using testing::VadScript;
constexpr auto kStart = VadEventKind::speechStart;
constexpr auto kEnd = VadEventKind::speechEnd;
constexpr double kChunkSeconds = 4096.0 / 16000.0;

std::vector<float> samples(size_t n, float v = 0.1f) { return std::vector<float>(n, v); }

class VADProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::runTask(executor, processor.initialize()).ok());
    processor.startSession();
  }

  // Feeds `count` chunks, one call each, `step` of time before each call.
  std::vector<SpeechSegment> feed(int count, Duration step = 256ms) {
    std::vector<SpeechSegment> out;
    for (int i = 0; i < count; ++i) {
      executor.advance(step);
      auto r = processor.processAudio(samples(VADProcessor::kChunkSize));
      EXPECT_TRUE(r.ok());
      if (r.ok() && r.value()) out.push_back(std::move(*r.value()));
    }
    return out;
  }

  testing::LogCapture logs;
  std::shared_ptr<VadScript> script = std::make_shared<VadScript>();
  testing::VirtualTimeExecutor executor;
  VADProcessor processor{VADConfiguration{0.75}, 15.0, testing::scriptedDetectorFactory(script), executor};
};

TEST_F(VADProcessorTest, InitializeLogsAndHandsTheSegmentationConfiguration) {
  EXPECT_TRUE(logs.contains("[VAD] Initialized \u2014 silence: 0.75s, chunk: 15.0s"));
  EXPECT_TRUE(logs.contains("[VAD] Session started"));
  EXPECT_EQ(script->freshStates, 2);  // initialize, then the session
  script->add(1, 0.9f);
  feed(1);
  const auto& c = script->lastConfig;
  EXPECT_DOUBLE_EQ(c.minSpeechDuration, 0.15);
  EXPECT_DOUBLE_EQ(c.minSilenceDuration, 0.75);
  EXPECT_DOUBLE_EQ(c.maxSpeechDuration, 180);
  EXPECT_DOUBLE_EQ(c.speechPadding, 0.1);
  EXPECT_FLOAT_EQ(c.silenceThresholdForSplit, 0.3f);
  EXPECT_FALSE(c.negativeThreshold.has_value());
  EXPECT_FLOAT_EQ(c.negativeThresholdOffset, 0.15f);
  EXPECT_DOUBLE_EQ(c.minSilenceAtMaxSpeech, 0.098);
  EXPECT_TRUE(c.useMaxPossibleSilenceAtMaxSpeech);
  EXPECT_EQ(script->lastDecimals, 2);
}

TEST(VADProcessorInitTest, WithoutDetectorProcessingFailsAndAFailedInitializeKeepsThePrevious) {
  testing::VirtualTimeExecutor executor;
  auto script = std::make_shared<VadScript>();
  int calls = 0;
  VoiceActivityDetectorFactory factory = [script, &calls](VadDetectorConfig config)
      -> Task<Result<std::unique_ptr<VoiceActivityDetector>>> {
    EXPECT_FLOAT_EQ(config.threshold, 0.5f);
    if (++calls > 1) co_return Error("model missing");
    co_return std::unique_ptr<VoiceActivityDetector>(std::make_unique<testing::ScriptedVoiceActivityDetector>(script));
  };
  VADProcessor processor(VADConfiguration{1.0}, 30.0, factory, executor);
  auto before = processor.processAudio(samples(5000));
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().message, "VAD processor not initialized");
  EXPECT_EQ(processor.pendingSampleCount(), 0u);

  ASSERT_TRUE(testing::runTask(executor, processor.initialize()).ok());
  auto failed = testing::runTask(executor, processor.initialize());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "model missing");
  EXPECT_TRUE(processor.isInitialized());
  processor.startSession();
  EXPECT_TRUE(processor.processAudio(samples(4096)).ok());
}

TEST_F(VADProcessorTest, ChunksAreCutAt4096AndTheRemainderWaits) {
  ASSERT_TRUE(processor.processAudio(samples(4095)).ok());
  EXPECT_EQ(script->stepCalls, 0);
  ASSERT_TRUE(processor.processAudio(samples(1 + 4096 + 10)).ok());
  EXPECT_EQ(script->stepCalls, 2);
  EXPECT_EQ(script->chunkSizes, (std::vector<size_t>{4096, 4096}));
  EXPECT_EQ(processor.pendingSampleCount(), 10u);
}

TEST_F(VADProcessorTest, ChunksOfOneCallShareTheirTimeAndTheProbabilityCutIsHalf) {
  script->steps = {{0.9f, kStart}, {0.49f, std::nullopt}, {0.5f, kEnd}, {0.5f, kStart}};
  executor.advance(1s);
  ASSERT_TRUE(processor.processAudio(samples(4 * 4096)).ok());
  EXPECT_TRUE(logs.contains("[VAD] Speech started at 1.00s"));
  EXPECT_TRUE(logs.contains("[VAD] Speech ended at 1.00s \u2014 silence countdown started"));
  // 0.49 dropped even while speaking; 0.5 kept even after a speech end.
  EXPECT_EQ(processor.speechSampleCount(), 3u * 4096);
  EXPECT_TRUE(processor.isCurrentlySpeaking());
}

TEST_F(VADProcessorTest, ASpeechStartWhileSpeakingChangesNothing) {
  script->steps = {{0.9f, kStart}, {0.9f, kStart}};
  feed(2);
  size_t starts = 0;
  for (const auto& line : logs.lines()) starts += line.find("Speech started") != std::string::npos;
  EXPECT_EQ(starts, 1u);
}

TEST_F(VADProcessorTest, SpeechBelowTheChunkDurationWaitsForMoreSpeechAfterTheEnd) {
  // 58 chunks = 14.848 s of speech, then a speech end on a dropped chunk.
  script->add(58, 0.9f, kStart);
  script->add(1, 0.1f, kEnd);
  auto segs = feed(59);
  EXPECT_TRUE(segs.empty());
  EXPECT_EQ(processor.speechSampleCount(), 58u * 4096);
  // A later speech chunk with no new start brings it to 15.104 s.
  script->add(1, 0.8f);
  segs = feed(1);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_NEAR(segs[0].duration, 59 * kChunkSeconds, 1e-9);
  EXPECT_NEAR(segs[0].startTime, 0.256, 1e-9);
  EXPECT_NEAR(segs[0].endTime, 59 * 0.256, 1e-9);  // the speech end's time
  EXPECT_TRUE(logs.contains("Chunk duration met \u2014 15.1s speech, emitting on 0.3s pause"));
  EXPECT_TRUE(logs.contains("Emitting segment: 15.10s speech, wall-clock span 14.85s"));
  EXPECT_EQ(processor.speechSampleCount(), 0u);
}

// The silence after speech counts from the last speech frame when the
// detector gives frames, else from the end of the last speech chunk.
TEST_F(VADProcessorTest, SilenceAfterSpeechCountsFromTheLastSpeechFrame) {
  constexpr double kFrame = 512.0 / 16000.0;
  const std::vector<float> lastFramesQuiet{0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.2f, 0.3f, 0.1f};
  struct Case {
    const char* name;
    std::vector<float> frames;
    double quietInSpeechChunk;
  } cases[] = {
      {"no frames", {}, 0},
      {"speech to the end", std::vector<float>(8, 0.9f), 0},
      {"three quiet frames", lastFramesQuiet, 3 * kFrame},
      {"frames that do not divide the chunk", std::vector<float>(7, 0.1f), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    processor.startSession();
    script->frames = c.frames;
    script->add(2, 0.9f, kStart);
    feed(2);
    EXPECT_NEAR(processor.silenceAfterSpeech(), c.quietInSpeechChunk, 1e-9);
    script->add(2, 0.1f, kEnd);
    feed(2);
    EXPECT_NEAR(processor.silenceAfterSpeech(), c.quietInSpeechChunk + 2 * kChunkSeconds, 1e-9);
    EXPECT_EQ(processor.speechSampleCount(), 2u * 4096) << "the speech chunk is kept whole";
  }
}

// After speech, the detector runs the frames of an incomplete chunk as they
// come, so the silence grows a frame at a time rather than a chunk at a time.
TEST_F(VADProcessorTest, FramesOfAnIncompleteChunkCountTowardsTheSilenceAfterSpeech) {
  constexpr double kFrame = 512.0 / 16000.0;
  script->leadingFrameSamples = 512;
  auto give = [&](size_t n) { ASSERT_TRUE(processor.processAudio(samples(n)).ok()); };

  give(3 * 512);
  EXPECT_EQ(script->leadingSamplesRun, 0u) << "nothing runs ahead before any speech";
  script->add(1, 0.9f, kStart);
  give(4096 - 3 * 512);
  EXPECT_EQ(script->chunkLeadingSamples.back(), 0u);
  ASSERT_EQ(processor.speechSampleCount(), 4096u);
  EXPECT_NEAR(processor.silenceAfterSpeech(), 0, 1e-9);

  struct Piece {
    size_t samples;
    std::vector<float> probabilities;
    double silence;
  } pieces[] = {
      {700, {0.1f}, 1 * kFrame},                  // a part frame waits for the rest
      {1000, {0.2f, 0.1f}, 3 * kFrame},           // 1700 samples: three whole frames
      {600, {0.9f}, 0},                           // speech again: silence counts from it
      {300, {0.1f}, 1 * kFrame},
  };
  for (const auto& piece : pieces) {
    script->leadingProbabilities.assign(piece.probabilities.begin(), piece.probabilities.end());
    give(piece.samples);
    EXPECT_NEAR(processor.silenceAfterSpeech(), piece.silence, 1e-9) << piece.samples;
  }
  // The chunk completes: it ran ahead by its first five frames, and its own
  // step (speech, with no frames) decides from then on.
  script->add(1, 0.9f);
  give(4096 - 2600);
  EXPECT_EQ(script->chunkLeadingSamples.back(), 5u * 512);
  EXPECT_NEAR(processor.silenceAfterSpeech(), 0, 1e-9);
  EXPECT_EQ(processor.speechSampleCount(), 2u * 4096);
}

TEST_F(VADProcessorTest, ASpeechEndWithEnoughSpeechEmitsInTheSameChunk) {
  script->add(59, 0.9f, kStart);
  script->add(1, 0.9f, kEnd);
  auto segs = feed(60);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_NEAR(segs[0].duration, 60 * kChunkSeconds, 1e-9);
  EXPECT_TRUE(logs.contains("emitting on 0.0s pause"));
}

TEST_F(VADProcessorTest, TalkingWithoutAPauseIsCutAt200Seconds) {
  script->add(782, 0.9f, kStart);
  auto segs = feed(781);
  EXPECT_TRUE(segs.empty());
  segs = feed(1);
  ASSERT_EQ(segs.size(), 1u);
  const double now = 782 * 0.256;
  EXPECT_NEAR(segs[0].endTime, now, 1e-9);
  EXPECT_TRUE(logs.contains("Force-emit \u2014 200.2s with no pause (3min+20s limit)"));
  // The next segment starts now.
  script->add(1, 0.9f);
  script->add(1, 0.1f, kEnd);
  feed(2);
  auto last = processor.endSession();
  ASSERT_TRUE(last.has_value());
  EXPECT_NEAR(last->startTime, now, 1e-9);
}

TEST_F(VADProcessorTest, HardCapLogLineAt180SecondsOnAPause) {
  script->add(704, 0.9f, kStart);  // 180.224 s
  script->add(1, 0.1f, kEnd);
  processor.transcriptionChunkDuration = 60;
  auto segs = feed(705);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_TRUE(logs.contains("Hard cap reached (180.2s) \u2014 emitting on any pause"));
}

TEST_F(VADProcessorTest, WithEmissionDisabledEventsGoOnAndDrainTakesTheSpeech) {
  processor.emissionDisabled = true;
  script->add(70, 0.9f, kStart);
  script->add(1, 0.1f, kEnd);
  auto segs = feed(71);
  EXPECT_TRUE(segs.empty());
  EXPECT_TRUE(logs.contains("Speech ended at"));
  auto drained = processor.drainSpeechBuffer();
  EXPECT_EQ(drained.samples.size(), 70u * 4096);
  EXPECT_FALSE(drained.isCurrentlySpeaking);
  EXPECT_NEAR(drained.currentTime, 71 * 0.256, 1e-9);
  EXPECT_EQ(processor.speechSampleCount(), 0u);
  EXPECT_NEAR(processor.totalSpeechDuration(), 70 * kChunkSeconds, 1e-9);
  // Drain after every feed, as the meeting path does.
  script->add(1, 0.9f, kStart);
  feed(1);
  EXPECT_EQ(processor.drainSpeechBuffer().samples.size(), 4096u);
  EXPECT_TRUE(processor.drainSpeechBuffer().samples.empty());
}

TEST_F(VADProcessorTest, ContextEventsEmitFromHalfASecond) {
  script->add(1, 0.9f, kStart);
  feed(1);
  EXPECT_FALSE(processor.forceEmitForContextEvent().has_value());  // 0.256 s kept
  EXPECT_EQ(processor.speechSampleCount(), 4096u);
  script->add(1, 0.9f);
  feed(1);
  auto seg = processor.forceEmitForContextEvent();
  ASSERT_TRUE(seg.has_value());
  EXPECT_NEAR(seg->duration, 2 * kChunkSeconds, 1e-9);
  EXPECT_NEAR(seg->endTime, 0.512, 1e-9);  // speaking: the session time of the last feed
  EXPECT_TRUE(logs.contains("Force-emit for context event \u2014 0.5s speech"));
  // The next segment starts at that time.
  script->add(2, 0.9f);
  feed(2);
  auto next = processor.forceEmitForContextEvent();
  ASSERT_TRUE(next.has_value());
  EXPECT_NEAR(next->startTime, 0.512, 1e-9);
}

TEST_F(VADProcessorTest, AStepFailureLosesOnlyItsChunk) {
  script->steps = {{0.9f, kStart}, {0, std::nullopt, true}};
  auto result = processor.processAudio(samples(3 * 4096 + 100));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "scripted detector failure");
  EXPECT_EQ(script->stepCalls, 2);
  EXPECT_EQ(processor.pendingSampleCount(), 4096u + 100);
  EXPECT_EQ(processor.speechSampleCount(), 4096u);
}

TEST_F(VADProcessorTest, EndSessionReturnsTheRestAndLogsStatistics) {
  script->add(4, 0.9f, kStart);
  feed(4);
  ASSERT_TRUE(processor.processAudio(samples(100)).ok());
  auto seg = processor.endSession();
  ASSERT_TRUE(seg.has_value());
  EXPECT_NEAR(seg->duration, 4 * kChunkSeconds, 1e-9);
  EXPECT_NEAR(seg->endTime, 1.024, 1e-9);
  EXPECT_EQ(processor.pendingSampleCount(), 0u);
  EXPECT_TRUE(logs.contains("Session ended \u2014 final segment: 1.02s"));
  EXPECT_TRUE(logs.contains("Stats: 1.0s speech / 1.0s total (100%)"));

  EXPECT_FALSE(processor.endSession().has_value());
  EXPECT_TRUE(logs.contains("Session ended \u2014 no remaining speech"));

  processor.startSession();
  EXPECT_FALSE(processor.endSession().has_value());
  EXPECT_TRUE(logs.contains("Stats: 0.0s speech / 0.0s total (0%)"));
}

TEST(VADProcessorFormatTest, ShortestDecimal) {
  EXPECT_EQ(shortestDecimal(0.75), "0.75");
  EXPECT_EQ(shortestDecimal(15), "15.0");
  EXPECT_EQ(shortestDecimal(48000), "48000.0");
  EXPECT_EQ(shortestDecimal(0.1), "0.1");
}

}  // namespace
}  // namespace voxlet
