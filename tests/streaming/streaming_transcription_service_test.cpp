#include <gtest/gtest.h>

#include <thread>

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

// The detector's queue on the test's loop, which a test can hold shut to
// line work up behind it; opening it hands the held jobs on in order.
class GatedQueue final : public Executor {
 public:
  explicit GatedQueue(Executor& runOn) : target_(runOn) {}
  void post(std::function<void()> work) override {
    if (shut)
      held_.push_back(std::move(work));
    else
      target_.post(std::move(work));
  }
  bool runsTasksOnCurrentThread() const override { return target_.runsTasksOnCurrentThread(); }
  void open() {
    shut = false;
    for (auto& work : std::exchange(held_, {})) target_.post(std::move(work));
  }
  bool shut = false;

 private:
  Executor& target_;
  std::vector<std::function<void()>> held_;
};

// Hands a chunk over as the application does: started, not awaited.
void feedChunk(Executor& main, StreamingTranscriptionService& service, float value) {
  spawn(main, service.processAudio(std::vector<float>(kChunk, value)), [](Status) {});
}

struct Fixture {
  testing::VirtualTimeExecutor main;
  GatedQueue vadQueue{main};
  std::shared_ptr<testing::VadScript> script = std::make_shared<testing::VadScript>();
  FakeTranscriber transcriber;
  int saves = 0;
  std::vector<std::pair<int, std::string>> transcribed;
  std::vector<int> queued;
  StreamingTranscriptionService service{main, VADConfiguration{0.75}, 15.0,
                                        StreamingServices{testing::scriptedDetectorFactory(script), &transcriber,
                                                          [](const std::string& s) { return "<" + s + ">"; },
                                                          [this](std::vector<float>, WallTime, bool, const Uuid&) { ++saves; },
                                                          nullptr, nullptr, &vadQueue}};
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
  // The failed and the blank segment report nothing, but the audio of every
  // one is kept: Transcribe again reads it.
  EXPECT_EQ(f.transcribed, (std::vector<std::pair<int, std::string>>{{0, "one"}, {3, "four"}}));
  EXPECT_EQ(f.saves, 4);
  EXPECT_TRUE(logs.contains("[VAD] Failed to transcribe segment: engine failed"));
  EXPECT_EQ(f.service.accumulatedText.get(), "one four");
  EXPECT_FALSE(f.service.isProcessing.get());
}

// A one-word answer ("Yes.") is one chunk of speech to the detector: the
// least it can hear, and still a dictation, on either road.
TEST(StreamingTranscriptionServiceTest, OneChunkOfSpeechIsStillTranscribed) {
  {
    Fixture f;
    f.transcriber.answers = {"Yes."};
    f.speak(1);  // 0.256 s
    EXPECT_EQ(f.end(), "<Yes.>");
    EXPECT_EQ(f.queued, std::vector<int>{0});
  }
  {
    Fixture f;
    f.speak(1);
    std::optional<StreamingTranscriptionService::CombinedSpeech> combined;
    spawn(f.main, f.service.combineSpeechSegments(), [&](auto c) { combined = std::move(c); });
    f.main.runUntilIdle();
    ASSERT_TRUE(combined);
    EXPECT_EQ(combined->samples.size(), kChunk);
    EXPECT_NEAR(combined->seconds, 0.256, 1e-6);
  }
}

TEST(StreamingTranscriptionServiceTest, AnEmptySessionGivesEmptyTextAndLaterAudioIsIgnored) {
  testing::LogCapture logs;
  Fixture f;
  EXPECT_EQ(f.end(), "<>");
  EXPECT_TRUE(f.queued.empty());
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

// Chunks waiting for the detector when the recording stops still make the
// final segment, in the order they came; a chunk after the stop is dropped.
TEST(StreamingTranscriptionServiceTest, TheEndWaitsForTheChunksQueuedBeforeItInTheirOrder) {
  for (const bool shortPath : {true, false}) {
    SCOPED_TRACE(shortPath ? "short path" : "streaming path");
    Fixture f;
    f.script->add(3, 1.0f);
    f.vadQueue.shut = true;
    for (int i = 1; i <= 3; ++i) feedChunk(f.main, f.service, static_cast<float>(i));
    std::optional<StreamingTranscriptionService::CombinedSpeech> combined;
    std::optional<std::string> text;
    if (shortPath)
      spawn(f.main, f.service.combineSpeechSegments(), [&](auto c) { combined = std::move(c); });
    else
      spawn(f.main, f.service.endSession(), [&](std::string t) { text = std::move(t); });
    feedChunk(f.main, f.service, 9.0f);
    f.main.runUntilIdle();
    EXPECT_EQ(f.script->stepCalls, 0);
    f.vadQueue.open();
    for (int i = 0; i < 10 && !combined && !text; ++i) f.main.advance(100ms);
    EXPECT_EQ(f.script->stepCalls, 3);
    if (shortPath) {
      ASSERT_TRUE(combined);
      ASSERT_EQ(combined->samples.size(), 3 * kChunk);
      for (size_t i = 0; i < 3; ++i) EXPECT_EQ(combined->samples[i * kChunk], static_cast<float>(i + 1));
    } else {
      ASSERT_TRUE(text);
      EXPECT_EQ(f.transcriber.sampleCounts, (std::vector<size_t>{3 * kChunk}));
      EXPECT_NEAR(f.service.vadProgress().totalSpeechDuration, 3 * 0.256, 1e-6);
    }
  }
}

// The detector's answer for a chunk fed before a cancel (or a new session)
// comes after it: the segment it closes belongs to no session.
TEST(StreamingTranscriptionServiceTest, AnAnswerArrivingAfterACancelOrARestartIsDropped) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restart" : "cancel");
    Fixture f;
    f.service.transcriptionChunkDuration = 0.5;
    f.service.applyChunkDuration();
    f.script->add(2, 1.0f, VadEventKind::speechStart);
    f.script->add(1, 0.0f, VadEventKind::speechEnd);  // closes the 0.512 s of speech
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(testing::runTask(f.main, f.service.processAudio(std::vector<float>(kChunk))).ok());
    f.vadQueue.shut = true;
    feedChunk(f.main, f.service, 0.0f);
    f.main.runUntilIdle();
    f.service.abandonSession();
    if (restart) spawn(f.main, f.service.startSession());
    f.vadQueue.open();
    f.main.runUntilIdle();
    EXPECT_EQ(f.script->stepCalls, 3);
    EXPECT_TRUE(f.queued.empty());
    EXPECT_TRUE(f.transcriber.sampleCounts.empty());
    EXPECT_EQ(f.service.segmentCount.get(), 0);
    EXPECT_EQ(f.service.isProcessing.get(), restart);
  }
}

// The production arrangement: the detector on a thread of its own, the
// chunks handed over as the recorder delivers them.
TEST(StreamingTranscriptionServiceTest, OnItsOwnThreadTheDetectorTakesEveryChunkInOrderOffTheMainThread) {
  struct ThreadNoting final : VoiceActivityDetector {
    std::unique_ptr<VoiceActivityDetector> inner;
    std::vector<std::thread::id>* threads;
    VadStreamState makeStreamState() override { return inner->makeStreamState(); }
    Result<VadStreamResult> processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                                  const VadSegmentationConfig& config, int decimals) override {
      threads->push_back(std::this_thread::get_id());
      return inner->processStreamingChunk(chunk, state, config, decimals);
    }
    Result<VadLeadingFrames> processLeadingFrames(std::span<const float> samples) override {
      return inner->processLeadingFrames(samples);
    }
  };
  testing::VirtualTimeExecutor main;
  auto script = std::make_shared<testing::VadScript>();
  script->add(8, 1.0f, VadEventKind::speechStart);
  std::vector<std::thread::id> threads;
  VoiceActivityDetectorFactory factory = [script, &threads](VadDetectorConfig) -> Task<Result<std::unique_ptr<VoiceActivityDetector>>> {
    auto noting = std::make_unique<ThreadNoting>();
    noting->inner = std::make_unique<testing::ScriptedVoiceActivityDetector>(script);
    noting->threads = &threads;
    co_return std::unique_ptr<VoiceActivityDetector>(std::move(noting));
  };
  FakeTranscriber transcriber;
  StreamingTranscriptionService service{main, VADConfiguration{0.75}, 15.0, StreamingServices{factory, &transcriber, nullptr, nullptr}};
  ASSERT_TRUE(testing::runTask(main, service.initialize()).ok());
  testing::runTask(main, service.startSession());
  for (int i = 1; i <= 8; ++i) feedChunk(main, service, static_cast<float>(i));
  const auto combined = testing::runTask(main, service.combineSpeechSegments());
  ASSERT_EQ(combined.samples.size(), 8 * kChunk);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(combined.samples[i * kChunk], static_cast<float>(i + 1));
  ASSERT_EQ(threads.size(), 8u);
  for (const auto& id : threads) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_TRUE(service.isSpeechDetected.get());
}

}  // namespace
}  // namespace voxlet
