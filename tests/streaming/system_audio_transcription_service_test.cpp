#include "streaming/system_audio_transcription_service.h"

#include <gtest/gtest.h>

#include "support/fake_audio_devices.h"
#include "support/log_capture.h"
#include "support/scripted_vad_detector.h"
#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {

constexpr size_t kChunk = 4096;  // 0.256 s

struct QueuedTranscriber : SegmentTranscriber {
  std::deque<std::string> answers;
  bool shouldUseAPI() override { return false; }
  std::optional<Completion<Unit>> gate;  // when set, transcriptions wait until it is resolved
  Task<Result<std::string>> transcribeLocal(std::vector<float>) override {
    if (gate) co_await *gate;
    std::string answer = answers.empty() ? "" : answers.front();
    if (!answers.empty()) answers.pop_front();
    co_return answer;
  }
  Task<Result<std::string>> transcribeAPI(std::vector<float> samples, double) override {
    auto awaited = co_await transcribeLocal(std::move(samples));
    co_return awaited;
  }
  Task<Comparison> transcribeComparison(std::vector<float>) override { co_return Comparison{std::nullopt, 0.0}; }
};

struct Fixture {
  testing::VirtualTimeExecutor main;
  testing::FakeSystemAudioCapture capture;
  std::shared_ptr<testing::VadScript> script = std::make_shared<testing::VadScript>();
  QueuedTranscriber transcriber;
  SystemAudioTranscriptionService service{
      main, std::make_unique<SystemAudioRecorder>(capture, main, main), [] { return std::pair{0.75, 15.0}; },
      [this](double silence, double chunk) {
        return std::make_unique<StreamingTranscriptionService>(
            main, VADConfiguration{silence}, chunk,
            StreamingServices{testing::scriptedDetectorFactory(script), &transcriber, nullptr, nullptr, nullptr,
                              nullptr, &main});
      }};
  int meetingReports = 0;
  std::vector<std::string> segments;

  Fixture() {
    service.onMeetingActivityDetected = [this] { ++meetingReports; };
    service.onSegmentTranscribed = [this](const std::string& text, int64_t s, int64_t e, int speaker,
                                          const std::optional<std::vector<SpeakerTimelineEntry>>&) {
      segments.push_back(text + "@" + std::to_string(e - s) + "/" + std::to_string(speaker));
    };
  }
  void initializeAndStart() {
    ASSERT_TRUE(testing::runTask(main, service.initialize()).ok());
    ASSERT_TRUE(testing::runTask(main, service.start()).ok());
  }
  // One chunk per character: 'S' speech (a run opens with a speech-start
  // event), '.' silence (closing a run with its end). Returns the positions
  // of the chunks at which meeting activity was reported.
  std::vector<size_t> play(const std::string& pattern) {
    std::vector<size_t> fired;
    char previous = '.';
    for (size_t i = 0; i < pattern.size(); ++i) {
      const bool speech = pattern[i] == 'S';
      std::optional<VadEventKind> event;
      if (speech && previous != 'S') event = VadEventKind::speechStart;
      if (!speech && previous == 'S') event = VadEventKind::speechEnd;
      script->add(1, speech ? 1.0f : 0.0f, event);
      previous = pattern[i];
      const int before = meetingReports;
      service.handleAudioChunk(std::vector<float>(kChunk, 0.01f));
      main.runUntilIdle();
      if (meetingReports != before) fired.push_back(i);
      main.advance(256ms);
    }
    return fired;
  }
  void stop() {
    bool done = false;
    spawn(main, service.stop(), [&] { done = true; });
    for (int i = 0; i < 100 && !done; ++i) main.advance(100ms);
    ASSERT_TRUE(done);
  }
};

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SystemAudioTranscriptionServiceTest, StartBeforeInitialisationFailsAndChangesNothing) {
  Fixture f;
  auto started = testing::runTask(f.main, f.service.start());
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message, "System audio transcription service not initialized");
  EXPECT_FALSE(f.service.isActive.get());
  EXPECT_FALSE(f.service.isCapturing.get());
  EXPECT_FALSE(f.service.error.get().has_value());
  EXPECT_EQ(f.capture.startCount, 0);
}

TEST(SystemAudioTranscriptionServiceTest, MeetingActivityFiresOnceAtTenSecondsOfSpeechInsideATwoSecondRun) {
  struct Case {
    const char* name;
    std::string pattern;
    std::vector<size_t> fired;
  };
  const std::vector<Case> cases = {
      // 10 s accumulate at the 40th chunk (10.24 s); the run is then 9.98 s old.
      {"continuous speech", repeat("S", 47), {39}},
      // Runs of 1.8 s never fire however much they add up; the first run
      // that lasts 2 s does, on its ninth chunk (2.048 s after its start).
      {"short runs, then a long one", repeat("SSSSSSS.", 8) + repeat("S", 12), {72}},
      {"not enough speech", repeat("S", 38) + repeat(".", 5), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.initializeAndStart();
    EXPECT_EQ(f.play(c.pattern), c.fired);
  }
}

TEST(SystemAudioTranscriptionServiceTest, TheAudioTimeoutClearsTheFlagsAndRawChunksFlowEvenWhenInactive) {
  Fixture f;
  std::atomic<int> raw{0};
  f.service.setOnRawAudioChunk([&](const std::vector<float>&) { ++raw; });
  // Inactive: the raw feed sees the chunk, nothing else changes.
  f.service.handleAudioChunk(std::vector<float>(kChunk));
  f.main.runUntilIdle();
  EXPECT_EQ(raw.load(), 1);
  EXPECT_FALSE(f.service.isReceivingAudio.get());

  f.initializeAndStart();
  f.play("SS");
  EXPECT_TRUE(f.service.isReceivingAudio.get());
  EXPECT_TRUE(f.service.isSpeechDetected.get());
  f.main.advance(1500ms - 256ms - 1ms);  // the last chunk came 256 ms ago
  EXPECT_TRUE(f.service.isReceivingAudio.get());
  f.main.advance(1ms);
  EXPECT_FALSE(f.service.isReceivingAudio.get());
  EXPECT_FALSE(f.service.isSpeechDetected.get());
  f.play(".");
  EXPECT_TRUE(f.service.isReceivingAudio.get());
  EXPECT_EQ(raw.load(), 4);
}

TEST(SystemAudioTranscriptionServiceTest, StopTranscribesWhatIsPendingOnceAndBlankTextAddsNothing) {
  Fixture f;
  f.initializeAndStart();
  f.transcriber.answers = {"  far side  "};
  f.play("SSSS.");
  f.stop();
  ASSERT_EQ(f.segments.size(), 1u);
  EXPECT_EQ(f.segments[0].substr(0, 9), "far side@");
  EXPECT_EQ(f.service.transcribedText.get(), "far side");
  EXPECT_FALSE(f.service.isActive.get());
  // A blank final text adds nothing; the transcript stays until the next start.
  Fixture g;
  g.initializeAndStart();
  g.stop();
  EXPECT_TRUE(g.segments.empty());
  EXPECT_EQ(g.service.segmentCount.get(), 0);
}

TEST(SystemAudioTranscriptionServiceTest, AnUnexpectedStopReconnectsAfterTwoSecondsUnlessStopped) {
  testing::LogCapture logs;
  Fixture f;
  f.initializeAndStart();
  EXPECT_EQ(f.capture.startCount, 1);
  f.capture.fail("device removed");
  f.main.runUntilIdle();
  EXPECT_FALSE(f.service.isCapturing.get());
  EXPECT_EQ(f.service.error.get(), std::optional<std::string>("Stream interrupted, reconnecting..."));
  EXPECT_TRUE(logs.containsAt(LogLevel::WARN, "Unexpected stream stop, attempting reconnect in 2s..."));
  f.main.advance(1999ms);
  EXPECT_EQ(f.capture.startCount, 1);
  f.main.advance(1ms);
  EXPECT_EQ(f.capture.startCount, 2);
  EXPECT_TRUE(f.service.isCapturing.get());
  EXPECT_FALSE(f.service.error.get().has_value());

  f.capture.fail("again");
  f.main.runUntilIdle();
  f.stop();
  f.main.advance(3s);
  EXPECT_EQ(f.capture.startCount, 2);
}

// A sound server that restarts is away for longer than one attempt: the
// capture is tried every two seconds until it comes back, and the service
// says whether anything was heard since the fault.
TEST(SystemAudioTranscriptionServiceTest, ReconnectsAreTriedUntilTheCaptureComesBack) {
  testing::LogCapture logs;
  Fixture f;
  f.initializeAndStart();
  f.capture.deliver({std::vector<float>(1600, 0.1f)});
  f.main.runUntilIdle();
  EXPECT_FALSE(f.service.capturedNothingSinceFault());
  f.capture.startError = Error("Connection refused");
  f.capture.fail("server gone");
  f.main.runUntilIdle();
  EXPECT_TRUE(f.service.capturedNothingSinceFault());
  for (int attempt = 2; attempt <= 6; ++attempt) {
    f.main.advance(2s);
    EXPECT_EQ(f.capture.startCount, attempt);
    EXPECT_FALSE(f.service.isCapturing.get());
  }
  EXPECT_EQ(f.service.error.get(), std::optional<std::string>("Reconnection failed: Failed to start system audio capture"));
  EXPECT_TRUE(logs.containsAt(LogLevel::ERROR, "Reconnection failed: Failed to start system audio capture"));
  f.capture.startError.reset();
  f.main.advance(2s);
  EXPECT_EQ(f.capture.startCount, 7);
  EXPECT_TRUE(f.service.isCapturing.get());
  EXPECT_FALSE(f.service.error.get().has_value());
  // Back, but nothing heard yet; the first chunk counts.
  EXPECT_TRUE(f.service.capturedNothingSinceFault());
  f.capture.deliver({std::vector<float>(1600, 0.1f)});
  f.main.runUntilIdle();
  EXPECT_FALSE(f.service.capturedNothingSinceFault());
  f.main.advance(10s);
  EXPECT_EQ(f.capture.startCount, 7);

  // A stop ends the attempts; the fault stays told until the next start.
  f.capture.startError = Error("Connection refused");
  f.capture.fail("server gone again");
  f.main.runUntilIdle();
  f.stop();
  f.main.advance(10s);
  EXPECT_EQ(f.capture.startCount, 7);
  EXPECT_TRUE(f.service.capturedNothingSinceFault());
  f.capture.startError.reset();
  ASSERT_TRUE(testing::runTask(f.main, f.service.start()).ok());
  EXPECT_FALSE(f.service.capturedNothingSinceFault());
}

// A new session started while the previous stop still transcribes its last
// speech must keep its audio feed once that stop ends.
TEST(SystemAudioTranscriptionServiceTest, AStartDuringAStopBeginsAfterItAndKeepsItsAudio) {
  Fixture f;
  f.capture.format.emplace();
  f.capture.format->sampleRate = 16000;
  f.capture.format->isFloat = true;
  f.capture.format->channelsPerFrame = 1;
  f.capture.format->bytesPerFrame = 4;
  f.capture.format->bitsPerChannel = 32;
  f.initializeAndStart();
  f.transcriber.answers = {"last words"};
  f.play("SSSS.");
  f.transcriber.gate.emplace();
  bool stopped = false, started = false;
  spawn(f.main, f.service.stop(), [&] { stopped = true; });
  f.main.runUntilIdle();
  ASSERT_FALSE(stopped);
  spawn(f.main, f.service.start(), [&](Status status) { started = status.ok(); });
  f.main.runUntilIdle();
  EXPECT_FALSE(started);
  f.transcriber.gate->resolve(Unit{});
  for (int i = 0; i < 100 && !(stopped && started); ++i) f.main.advance(100ms);
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(started);
  EXPECT_TRUE(f.service.isActive.get());
  EXPECT_EQ(f.segments.size(), 1u);

  f.main.advance(2s);
  EXPECT_FALSE(f.service.isReceivingAudio.get());
  f.capture.deliver({std::vector<float>(1600, 0.1f)});
  f.main.runUntilIdle();
  EXPECT_TRUE(f.service.isReceivingAudio.get());
}

}  // namespace
}  // namespace voxlet
