#include <gtest/gtest.h>

#include "streaming/streaming_transcription_service.h"
#include "support/log_capture.h"
#include "support/scripted_vad_detector.h"
#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {

constexpr size_t kChunk = 4096;  // 0.256 s

// Answers from a list; "!" fails; "hold" waits until released.
struct FakeTranscriber : SegmentTranscriber {
  std::deque<std::string> answers;
  std::vector<size_t> sampleCounts;
  std::optional<Completion<Unit>> gate;
  bool useAPI = false;
  int apiCalls = 0;
  bool shouldUseAPI() override { return useAPI; }
  Task<Result<std::string>> transcribeLocal(std::vector<float> samples) override {
    sampleCounts.push_back(samples.size());
    if (gate) co_await *gate;
    std::string answer = answers.empty() ? "" : answers.front();
    if (!answers.empty()) answers.pop_front();
    if (answer == "!") co_return Error("engine failed");
    co_return answer;
  }
  Task<Result<std::string>> transcribeAPI(std::vector<float> samples, double) override {
    ++apiCalls;
    { auto awaited = co_await transcribeLocal(std::move(samples)); co_return awaited; }
  }
  Task<Comparison> transcribeComparison(std::vector<float>) override { co_return Comparison{std::nullopt, 0.0}; }
};

struct Fixture {
  testing::VirtualTimeExecutor main;
  std::shared_ptr<testing::VadScript> script = std::make_shared<testing::VadScript>();
  FakeTranscriber transcriber;
  int saves = 0;
  std::vector<std::pair<int, std::string>> transcribed;
  std::vector<int> queued;
  StreamingTranscriptionService service{main, VADConfiguration{0.75}, 15.0,
                                        StreamingServices{testing::scriptedDetectorFactory(script), &transcriber,
                                                          [](const std::string& s) { return "<" + s + ">"; },
                                                          [this](std::vector<float>, WallTime, bool) { ++saves; }}};
  Fixture() {
    EXPECT_TRUE(testing::runTask(main, service.initialize()).ok());
    service.onSegmentQueued = [this](int i) { queued.push_back(i); };
    service.onSegmentTranscribed = [this](int i, const std::string& t, int64_t, int64_t, int speaker,
                                          const std::optional<std::vector<SpeakerTimelineEntry>>& timeline) {
      EXPECT_EQ(speaker, -1);
      EXPECT_FALSE(timeline.has_value());
      transcribed.emplace_back(i, t);
    };
    testing::runTask(main, service.startSession());
  }
  // Feeds `chunks` chunks of speech (probability 1) into the buffer.
  void speak(int chunks) {
    script->add(chunks, 1.0f);
    for (int i = 0; i < chunks; ++i) ASSERT_TRUE(testing::runTask(main, service.processAudio(std::vector<float>(kChunk, 0.1f))).ok());
  }
  void contextEvent() {
    spawn(main, service.forceEmitForContextEvent());
    main.runUntilIdle();
  }
  std::string end() {
    std::optional<std::string> text;
    spawn(main, service.endSession(), [&](std::string t) { text = std::move(t); });
    for (int i = 0; i < 100 && !text; ++i) main.advance(100ms);
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
  }
};

TEST(StreamingTranscriptionServiceTest, SegmentsAreTranscribedInTurnAndJoinedByStartTime) {
  testing::LogCapture logs;
  Fixture f;
  f.transcriber.answers = {"one", "!", "   ", "four"};
  for (int i = 0; i < 3; ++i) {
    f.speak(2);
    f.contextEvent();
  }
  f.speak(2);  // the final buffered speech, 0.512 s: still transcribed
  EXPECT_EQ(f.end(), "<one four>");
  EXPECT_EQ(f.queued, (std::vector<int>{0, 1, 2, 3}));
  // The failed segment reports nothing; the blank one is saved but not reported.
  EXPECT_EQ(f.transcribed, (std::vector<std::pair<int, std::string>>{{0, "one"}, {3, "four"}}));
  EXPECT_EQ(f.saves, 3);
  EXPECT_TRUE(logs.contains("[VAD] Failed to transcribe segment: engine failed"));
  EXPECT_EQ(f.service.accumulatedText.get(), "one four");
  EXPECT_FALSE(f.service.isProcessing.get());
}

TEST(StreamingTranscriptionServiceTest, ShortFinalSpeechIsSkippedAndEmptySessionGivesEmptyText) {
  testing::LogCapture logs;
  Fixture f;
  f.speak(1);  // 0.256 s
  EXPECT_EQ(f.end(), "<>");
  EXPECT_TRUE(f.queued.empty());
  EXPECT_TRUE(logs.contains("[VAD] Skipping short segment: 0.26s < 0.5s"));
  EXPECT_TRUE(logs.contains("[VAD] Final text (2 chars): <>..."));
  // Audio after the end is ignored.
  f.script->add(1, 1.0f);
  EXPECT_TRUE(testing::runTask(f.main, f.service.processAudio(std::vector<float>(kChunk))).ok());
  EXPECT_EQ(f.script->steps.size(), 1u);
}

TEST(StreamingTranscriptionServiceTest, ShortPathCombinesOnlyWhatTheWorkerHasNotTaken) {
  Fixture f;
  f.transcriber.answers = {"earlier"};
  f.speak(2);
  f.contextEvent();  // taken by the worker at once
  f.speak(3);
  std::optional<StreamingTranscriptionService::CombinedSpeech> combined;
  spawn(f.main, f.service.combineSpeechSegments(), [&](auto c) { combined = std::move(c); });
  f.main.runUntilIdle();
  ASSERT_TRUE(combined);
  EXPECT_EQ(combined->samples.size(), 3 * kChunk);
  EXPECT_NEAR(combined->seconds, 3 * 0.256, 1e-6);
  EXPECT_EQ(f.transcribed, (std::vector<std::pair<int, std::string>>{{0, "earlier"}}));
}

TEST(StreamingTranscriptionServiceTest, ResultsOfAReplacedSessionNeverReachTheNewOne) {
  Fixture f;
  f.transcriber.gate.emplace();
  f.transcriber.answers = {"stale", "fresh"};
  f.speak(2);
  f.contextEvent();  // in flight, held at the gate
  f.service.abandonSession();
  testing::runTask(f.main, f.service.startSession());
  f.transcriber.gate->resolve(Unit{});
  f.main.runUntilIdle();
  EXPECT_TRUE(f.transcribed.empty());
  EXPECT_TRUE(f.service.transcribedSegments().empty());
  f.transcriber.gate.reset();
  f.speak(2);
  EXPECT_EQ(f.end(), "<fresh>");
}

TEST(StreamingTranscriptionServiceTest, APIModeAndAbsoluteTimes) {
  Fixture f;
  f.transcriber.useAPI = true;
  f.transcriber.answers = {"via api"};
  f.speak(2);
  EXPECT_EQ(f.end(), "<via api>");
  EXPECT_EQ(f.transcriber.apiCalls, 1);
  const auto start = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'250));
  EXPECT_EQ(StreamingTranscriptionService::absoluteMs(start, 12.5), 1'700'000'012'750);
}

}  // namespace
}  // namespace voxlet
