// Transcription started at the end of speech, before the stop: its input is
// the short path's speech byte for byte, new speech cancels it, one run at a
// time, and the stop waits for it and takes its text.

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "streaming/streaming_transcription_service.h"
#include "support/log_capture.h"
#include "support/scripted_vad_detector.h"
#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {

constexpr size_t kChunk = 4096;  // 0.256 s

// Records every run's input; runs ahead wait at a gate of their own until the
// test opens it, and count how many transcriptions are in progress at once.
struct AheadTranscriber : SegmentTranscriber {
  bool useAPI = false;
  std::vector<std::vector<float>> localInputs;
  std::vector<std::vector<float>> aheadInputs;
  std::vector<CancellationToken> aheadTokens;
  std::deque<Completion<Unit>> aheadGates;
  bool gateAhead = false;
  int active = 0;
  int maxActive = 0;

  bool shouldUseAPI() override { return useAPI; }
  Task<Result<std::string>> transcribeLocal(std::vector<float> samples) override {
    maxActive = std::max(maxActive, ++active);
    localInputs.push_back(std::move(samples));
    --active;
    co_return std::string("after the stop");
  }
  Task<Result<std::string>> transcribeAPI(std::vector<float>, double) override { co_return std::string("cloud"); }
  Task<Comparison> transcribeComparison(std::vector<float>) override { co_return Comparison{}; }
  Task<Result<std::string>> transcribeLocalSpeculatively(std::vector<float> samples, CancellationToken cancel) override {
    maxActive = std::max(maxActive, ++active);
    const size_t run = aheadInputs.size();
    aheadInputs.push_back(std::move(samples));
    aheadTokens.push_back(cancel);
    if (gateAhead) {
      aheadGates.emplace_back();
      Completion<Unit> gate = aheadGates.back();
      co_await gate;
    }
    --active;
    if (cancel.isCancelled()) co_return Error("cancelled");
    co_return "ahead " + std::to_string(run);
  }
};

bool sameBytes(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

struct Road {
  testing::VirtualTimeExecutor main;
  std::shared_ptr<testing::VadScript> script = std::make_shared<testing::VadScript>();
  AheadTranscriber transcriber;
  StreamingTranscriptionService service{main, VADConfiguration{0.75}, 15.0,
                                        StreamingServices{testing::scriptedDetectorFactory(script), &transcriber,
                                                          [](const std::string& s) { return s; }, {}, nullptr,
                                                          nullptr, &main}};
  float level = 0.01f;

  Road() {
    EXPECT_TRUE(testing::runTask(main, service.initialize()).ok());
    service.speculatesAtEndOfSpeech = true;
    testing::runTask(main, service.startSession());
  }
  void feed(int chunks) {
    for (int i = 0; i < chunks; ++i) {
      // Every chunk sounds different, so a byte comparison sees a wrong chunk.
      level += 0.001f;
      ASSERT_TRUE(testing::runTask(main, service.processAudio(std::vector<float>(kChunk, level))).ok());
    }
    main.runUntilIdle();
  }
  void speak(int chunks) {
    script->add(chunks, 1.0f, VadEventKind::speechStart);
    feed(chunks);
  }
  // Silence in which the detector reports the end of speech at chunk `endAt`.
  void pause(int chunks, int endAt = 3) {
    for (int i = 1; i <= chunks; ++i)
      script->steps.push_back({0.0f, i == endAt ? std::optional(VadEventKind::speechEnd) : std::nullopt, false});
    feed(chunks);
  }
  std::vector<float> stopSpeech() {
    auto combined = testing::runTask(main, service.combineSpeechSegments());
    return std::move(combined.samples);
  }
};

TEST(EndOfSpeechTranscriptionTest, StartsAfterSixTenthsOfSilenceOnTheShortPathsSpeechAndTheStopTakesItsText) {
  testing::LogCapture logs;
  Road road;
  road.speak(4);
  road.pause(2, 2);  // the end is seen after 0.51 s of silence: not yet
  EXPECT_TRUE(road.transcriber.aheadInputs.empty());
  road.pause(1);  // 0.77 s
  ASSERT_EQ(road.transcriber.aheadInputs.size(), 1u);

  const auto speech = road.stopSpeech();
  EXPECT_EQ(speech.size(), 4 * kChunk);
  EXPECT_TRUE(sameBytes(road.transcriber.aheadInputs[0], speech));
  auto text = testing::runTask(road.main, road.service.takeSpeculativeText(speech));
  EXPECT_EQ(text, std::optional<std::string>("ahead 0"));
  EXPECT_TRUE(road.transcriber.localInputs.empty());
  EXPECT_TRUE(logs.containsAt(LogLevel::INFO, "[VAD] Using the transcription started at the end of speech"));
}

TEST(EndOfSpeechTranscriptionTest, SilenceCountsFromTheLastSpeechFrameNotFromTheDetectorsEndEvent) {
  Road road;
  road.transcriber.gateAhead = true;
  // Each speech chunk ends in three quiet frames of 512 samples: 0.096 s.
  road.script->frames = {1, 1, 1, 1, 1, 0, 0, 0};
  road.speak(4);
  road.pause(1, 0);  // 0.35 s, no end reported
  EXPECT_TRUE(road.transcriber.aheadInputs.empty());
  road.pause(1, 0);  // 0.61 s, the detector still has not reported the end
  ASSERT_EQ(road.transcriber.aheadInputs.size(), 1u);
  EXPECT_EQ(road.transcriber.aheadInputs[0].size(), 4 * kChunk);

  // Speech again before the end was ever reported cancels the run.
  road.speak(1);
  EXPECT_TRUE(road.transcriber.aheadTokens[0].isCancelled());
  road.transcriber.aheadGates[0].resolve(Unit{});
  road.main.runUntilIdle();
  EXPECT_EQ(road.transcriber.aheadInputs.size(), 1u) << "ran again before 0.6 s of silence";
}

TEST(EndOfSpeechTranscriptionTest, StartsWithinAnIncompleteChunkOnceItsFramesMakeTheSilence) {
  Road road;
  road.script->leadingFrameSamples = 512;
  road.speak(4);
  road.pause(2, 0);  // 0.51 s
  auto give = [&](size_t n) {
    ASSERT_TRUE(testing::runTask(road.main, road.service.processAudio(std::vector<float>(n, 0.0f))).ok());
    road.main.runUntilIdle();
  };
  give(1000);  // one more quiet frame: 0.54 s
  EXPECT_TRUE(road.transcriber.aheadInputs.empty());
  give(1000);  // three: 0.61 s, the chunk not yet complete
  ASSERT_EQ(road.transcriber.aheadInputs.size(), 1u);
  EXPECT_EQ(road.transcriber.aheadInputs[0].size(), 4 * kChunk);
}

TEST(EndOfSpeechTranscriptionTest, NothingRunsAheadWhereTheStopWouldNotUseIt) {
  struct Case {
    const char* name;
    std::function<void(Road&)> setUp;
    int speechChunks = 4;
  };
  const std::vector<Case> cases = {
      {"switched off", [](Road& r) { r.service.speculatesAtEndOfSpeech = false; }},
      {"cloud transcription", [](Road& r) { r.transcriber.useAPI = true; }},
      {"meeting mode", [](Road& r) { testing::runTask(r.main, r.service.enableMeetingSegmentation()); }},
      {"as long as the chunk setting",
       [](Road& r) {
         r.service.transcriptionChunkDuration = 1.0;
         r.service.applyChunkDuration();
         r.main.advance(2s);
       },
       3},  // 0.77 s of speech: under the chunk setting, so only the recording's length counts
  };
  for (const auto& c : cases) {
    Road road;
    c.setUp(road);
    road.speak(c.speechChunks);
    road.pause(5);
    EXPECT_TRUE(road.transcriber.aheadInputs.empty()) << c.name;
  }
}

// One chunk of speech (a single short word) is what the stop transcribes
// too, so it runs ahead like any other.
TEST(EndOfSpeechTranscriptionTest, ASingleWordRunsAheadAsTheStopUsesIt) {
  Road road;
  road.speak(1);
  road.pause(5);
  ASSERT_EQ(road.transcriber.aheadInputs.size(), 1u);
  EXPECT_EQ(road.transcriber.aheadInputs[0].size(), 4096u);
}

TEST(EndOfSpeechTranscriptionTest, NewSpeechCancelsTheRunAndTheNextRunWaitsUntilItHasEnded) {
  testing::LogCapture logs;
  Road road;
  road.transcriber.gateAhead = true;
  road.speak(3);
  road.pause(3);
  ASSERT_EQ(road.transcriber.aheadInputs.size(), 1u);
  EXPECT_FALSE(road.transcriber.aheadTokens[0].isCancelled());

  road.speak(2);
  EXPECT_TRUE(road.transcriber.aheadTokens[0].isCancelled());
  EXPECT_TRUE(logs.containsAt(LogLevel::DEBUG, "[VAD] Transcription ahead of the stop dropped: speech resumed"));
  road.pause(3);
  EXPECT_EQ(road.transcriber.aheadInputs.size(), 1u) << "a second run beside the cancelled one";

  road.transcriber.aheadGates[0].resolve(Unit{});
  road.main.runUntilIdle();
  ASSERT_EQ(road.transcriber.aheadInputs.size(), 2u);
  EXPECT_EQ(road.transcriber.aheadInputs[1].size(), 5 * kChunk);
  road.transcriber.aheadGates[1].resolve(Unit{});
  road.main.runUntilIdle();

  const auto speech = road.stopSpeech();
  EXPECT_TRUE(sameBytes(road.transcriber.aheadInputs[1], speech));
  EXPECT_EQ(testing::runTask(road.main, road.service.takeSpeculativeText(speech)), std::optional<std::string>("ahead 1"));
  EXPECT_EQ(road.transcriber.maxActive, 1);
}

TEST(EndOfSpeechTranscriptionTest, AStopDuringTheRunWaitsForItAndOtherSpeechWaitsBeforeItsOwnRun) {
  for (const bool sameSpeech : {true, false}) {
    Road road;
    road.transcriber.gateAhead = true;
    road.speak(4);
    road.pause(3);
    ASSERT_EQ(road.transcriber.aheadInputs.size(), 1u);
    auto speech = road.stopSpeech();
    if (!sameSpeech) speech.back() += 1.0f;

    std::optional<std::optional<std::string>> taken;
    spawn(road.main, road.service.takeSpeculativeText(speech), [&](std::optional<std::string> t) { taken = t; });
    road.main.runUntilIdle();
    EXPECT_FALSE(taken) << "the stop must wait for the run under way";
    EXPECT_EQ(road.transcriber.aheadTokens[0].isCancelled(), !sameSpeech);
    road.transcriber.aheadGates[0].resolve(Unit{});
    road.main.runUntilIdle();
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, sameSpeech ? std::optional<std::string>("ahead 0") : std::nullopt);
    EXPECT_EQ(road.transcriber.aheadInputs.size(), 1u);
  }
}

TEST(EndOfSpeechTranscriptionTest, ACancelledRecordingKeepsNothingOfTheRunAndLogsOneDebugLine) {
  testing::LogCapture logs;
  Road road;
  road.transcriber.gateAhead = true;
  road.speak(4);
  road.pause(3);
  ASSERT_EQ(road.transcriber.aheadInputs.size(), 1u);
  road.service.abandonSession();
  EXPECT_TRUE(road.transcriber.aheadTokens[0].isCancelled());
  road.transcriber.aheadGates[0].resolve(Unit{});
  road.main.runUntilIdle();

  std::vector<std::string> lines;
  for (const auto& line : logs.lines())
    if (line.find("ahead") != std::string::npos || line.find("Transcri") != std::string::npos) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[VAD] Transcription ahead of the stop dropped: the recording was cancelled"), std::string::npos);

  // The next recording starts clean: its own speech, its own run.
  testing::runTask(road.main, road.service.startSession());
  road.speak(2);
  road.pause(3);
  ASSERT_EQ(road.transcriber.aheadInputs.size(), 2u);
  road.transcriber.aheadGates[1].resolve(Unit{});
  road.main.runUntilIdle();
  const auto speech = road.stopSpeech();
  EXPECT_EQ(speech.size(), 2 * kChunk);
  EXPECT_EQ(testing::runTask(road.main, road.service.takeSpeculativeText(speech)), std::optional<std::string>("ahead 1"));
}

TEST(EndOfSpeechTranscriptionTest, ASegmentGoingToTheWorkerCancelsTheRunAndWaitsForIt) {
  Road road;
  road.transcriber.gateAhead = true;
  road.speak(4);
  road.pause(3);
  ASSERT_EQ(road.transcriber.aheadInputs.size(), 1u);
  spawn(road.main, road.service.forceEmitForContextEvent());
  road.main.runUntilIdle();
  EXPECT_TRUE(road.transcriber.aheadTokens[0].isCancelled());
  EXPECT_TRUE(road.transcriber.localInputs.empty()) << "the worker ran beside the run ahead";
  road.transcriber.aheadGates[0].resolve(Unit{});
  road.main.runUntilIdle();
  EXPECT_EQ(road.transcriber.localInputs.size(), 1u);
  EXPECT_EQ(road.transcriber.maxActive, 1);
}

}  // namespace
}  // namespace voxlet
