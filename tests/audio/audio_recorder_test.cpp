#include "audio/audio_recorder.h"

#include <cmath>
#include <mutex>
#include <numeric>

#include <gtest/gtest.h>

#include "support/fake_audio_devices.h"
#include "support/log_capture.h"
#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {

class AudioRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder.onAudioChunk = [this](const std::vector<float>& chunk) {
      std::lock_guard lock(mutex);
      chunks.push_back(chunk);
      chunkThreads.push_back(std::this_thread::get_id());
    };
  }
  // The device work runs on the test's loop: runTask drives it.
  Status start() { return testing::runTask(executor, recorder.startRecording()); }
  size_t chunkTotal() {
    std::lock_guard lock(mutex);
    size_t n = 0;
    for (const auto& c : chunks) n += c.size();
    return n;
  }

  testing::LogCapture logs;
  testing::VirtualTimeExecutor executor;
  testing::FakeAudioInput input;
  AudioRecorder recorder{input, executor, &executor};
  std::mutex mutex;
  std::vector<std::vector<float>> chunks;
  std::vector<std::thread::id> chunkThreads;
};

TEST_F(AudioRecorderTest, Converts48kBuffersTo16kChunksOnTheCaptureThread) {
  ASSERT_TRUE(start().ok());
  EXPECT_TRUE(recorder.isRecording.get());
  EXPECT_EQ(input.bufferFrames, 4096u);
  EXPECT_TRUE(logs.contains("[Audio] Mic: 48000.0Hz/1ch"));
  input.pushSine(20, 0.5f);
  executor.runUntilIdle();

  ASSERT_EQ(chunks.size(), 20u);
  for (size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_FALSE(chunks[i].empty());
    EXPECT_LE(chunks[i].size(), 1366u) << i;
    if (i > 0) {
      EXPECT_GE(chunks[i].size(), 1364u) << i;  // the filter fills during the first
    }
    EXPECT_EQ(chunkThreads[i], input.lastCaptureThread());
    EXPECT_NE(chunkThreads[i], std::this_thread::get_id());
  }
  // 20 buffers of 4096 at 48 kHz are 27,306.67 samples at 16 kHz, less the filter's delay.
  EXPECT_NEAR(double(chunkTotal()), 20 * 4096 / 3.0, 120);
  EXPECT_NEAR(recorder.peakLevel.get(), 0.5f, 0.03f);

  const auto recording = recorder.stopRecording();
  EXPECT_EQ(recording.size(), chunkTotal());
  EXPECT_FALSE(recorder.isRecording.get());
  EXPECT_EQ(recorder.peakLevel.get(), 0.0f);
  executor.runUntilIdle();  // the device closes on its queue
  EXPECT_FALSE(input.isRunning());
}

TEST_F(AudioRecorderTest, DownmixesAndResamplesStereo44kKeepingTheTone) {
  input.format = {44100, 2};
  ASSERT_TRUE(start().ok());
  input.pushSine(16, 0.5f, 440);
  const auto recording = recorder.stopRecording();
  ASSERT_GT(recording.size(), 20000u);
  int crossings = 0;
  for (size_t i = 2000; i < recording.size(); ++i) crossings += (recording[i - 1] < 0) != (recording[i] < 0);
  const double seconds = double(recording.size() - 2000) / 16000.0;
  EXPECT_NEAR(crossings / 2.0 / seconds, 440.0, 5.0);
  double sum = 0;
  for (size_t i = 2000; i < recording.size(); ++i) sum += double(recording[i]) * recording[i];
  EXPECT_NEAR(std::sqrt(sum / double(recording.size() - 2000)), 0.5 / std::sqrt(2.0), 0.02);
}

TEST_F(AudioRecorderTest, StartStopRules) {
  EXPECT_TRUE(recorder.stopRecording().empty());  // not recording
  ASSERT_TRUE(start().ok());
  input.pushSine(3);
  ASSERT_TRUE(start().ok());  // no-op
  EXPECT_EQ(input.openCount, 1);
  const size_t first = recorder.stopRecording().size();
  EXPECT_GT(first, 0u);
  ASSERT_TRUE(start().ok());
  input.pushSine(1);
  const auto second = recorder.stopRecording();
  EXPECT_LE(second.size(), 1366u);  // only its own samples
  EXPECT_GT(second.size(), 0u);
}

TEST_F(AudioRecorderTest, AStopWhileTheDeviceOpensEndsTheStartAndClosesTheDevice) {
  std::optional<Status> first, second;
  spawn(executor, recorder.startRecording(), [&](Status s) { first = std::move(s); });
  // Behind the start's first step: the device is not open yet.
  executor.post([&] {
    EXPECT_EQ(input.openCount, 0);
    EXPECT_TRUE(recorder.stopRecording().empty());
  });
  executor.runUntilIdle();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->ok());
  EXPECT_FALSE(recorder.isRecording.get());
  EXPECT_EQ(input.openCount, 1);
  EXPECT_FALSE(input.isRunning());

  // A start right behind such a stop is a fresh recording of its own.
  first.reset();
  spawn(executor, recorder.startRecording(), [&](Status s) { first = std::move(s); });
  executor.post([&] {
    recorder.stopRecording();
    spawn(executor, recorder.startRecording(), [&](Status s) { second = std::move(s); });
  });
  executor.runUntilIdle();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(first->ok());
  EXPECT_TRUE(second->ok());
  EXPECT_TRUE(recorder.isRecording.get());
  EXPECT_TRUE(input.isRunning());
  input.pushSine(2);
  EXPECT_EQ(recorder.stopRecording().size(), chunkTotal());
}

// The device may wait for the sound server: its work is the queue's, never
// the main thread's.
TEST_F(AudioRecorderTest, TheDeviceIsOpenedAndClosedOffTheMainThread) {
  testing::FakeAudioInput device;
  std::vector<float> recording;
  {
    AudioRecorder ownQueue{device, executor};
    ASSERT_TRUE(testing::runTask(executor, ownQueue.startRecording()).ok());
    EXPECT_TRUE(ownQueue.isRecording.get());
    device.pushSine(3);
    recording = ownQueue.stopRecording();
    EXPECT_FALSE(ownQueue.isRecording.get());
  }  // its queue finishes closing the device
  EXPECT_FALSE(recording.empty());
  const auto threads = device.deviceThreads();
  ASSERT_GE(threads.size(), 2u);  // open, stop (and the destructor's own stop)
  EXPECT_NE(threads[0], std::this_thread::get_id());
  EXPECT_NE(threads[1], std::this_thread::get_id());
  EXPECT_FALSE(device.isRunning());
}

TEST_F(AudioRecorderTest, AZeroLengthConversionProducesNothing) {
  ASSERT_TRUE(start().ok());
  input.push({});
  input.push({0.1f});  // one frame at 48 kHz: the filter keeps it
  executor.runUntilIdle();
  EXPECT_TRUE(chunks.empty());
  EXPECT_EQ(recorder.peakLevel.get(), 0.0f);
}

TEST_F(AudioRecorderTest, FailedStartsAreUndoneAndReportTheirError) {
  const struct {
    AudioFormat format;
    std::optional<Error> openError;
    std::optional<Error> startError;
    std::string message;
  } cases[] = {
      {{0, 1}, std::nullopt, std::nullopt, "Invalid audio format"},
      {{48000, 1}, Error("no server"), std::nullopt, "no server"},
      {{48000, 1}, std::nullopt, Error("Failed to start audio engine"), "Failed to start audio engine"},
  };
  for (const auto& c : cases) {
    input.format = c.format;
    input.openError = c.openError;
    input.startError = c.startError;
    const int stopsBefore = input.stopCount;
    auto status = start();
    ASSERT_FALSE(status.ok()) << c.message;
    EXPECT_EQ(status.error().message, c.message);
    EXPECT_FALSE(recorder.isRecording.get());
    EXPECT_GT(input.stopCount, stopsBefore) << c.message;
    EXPECT_EQ(input.configurationChanged().slotCount(), 0u) << c.message;
  }
  input.format = {48000, 1};
  input.openError.reset();
  input.startError.reset();
  ASSERT_TRUE(start().ok());
  EXPECT_EQ(input.configurationChanged().slotCount(), 1u);
}

TEST_F(AudioRecorderTest, ADeviceChangeRestartsHalfASecondLaterAndKeepsTheSamples) {
  ASSERT_TRUE(start().ok());
  input.pushSine(3);
  input.changeConfiguration();
  executor.runUntilIdle();
  EXPECT_FALSE(input.isRunning());
  EXPECT_TRUE(recorder.isRecording.get());
  executor.advance(499ms);
  EXPECT_EQ(input.openCount, 1);
  executor.advance(1ms);
  EXPECT_EQ(input.openCount, 2);
  EXPECT_TRUE(input.isRunning());
  EXPECT_TRUE(logs.contains("[Audio] Engine restarted after device change"));
  input.pushSine(3);
  EXPECT_EQ(recorder.stopRecording().size(), chunkTotal());
  EXPECT_EQ(chunks.size(), 6u);
}

// The microphone goes away (a headset unplugged, the sound server
// restarting) and comes back while the user goes on speaking: the recording
// follows it, keeping what came before and after.
TEST_F(AudioRecorderTest, AMicrophoneThatComesBackWithinTheRecordingIsTakenUpAgain) {
  struct Case {
    const char* name;
    Duration goneFor;
  };
  const std::vector<Case> cases = {
      {"back before the first retry", 300ms},
      {"back after a few retries", 1600ms},
      {"back just before the recorder would give up", 9800ms},
  };
  for (const auto& c : cases) {
    testing::LogCapture caseLogs;
    testing::FakeAudioInput mic;
    std::atomic<size_t> delivered = 0;
    AudioRecorder rec(mic, executor, &executor);
    rec.onAudioChunk = [&](const std::vector<float>& chunk) { delivered += chunk.size(); };
    int lost = 0;
    Subscription watch = rec.inputLost().connect([&](SteadyTime) { ++lost; });
    ASSERT_TRUE(testing::runTask(executor, rec.startRecording()).ok()) << c.name;
    mic.pushSine(4);
    const size_t before = delivered;
    mic.openError = Error("The sound server has no default device");
    mic.changeConfiguration();
    executor.advance(c.goneFor);
    EXPECT_FALSE(mic.isRunning()) << c.name;
    EXPECT_TRUE(rec.isRecording.get()) << c.name;
    mic.openError.reset();
    executor.advance(AudioRecorder::kRestartDelay);
    ASSERT_TRUE(mic.isRunning()) << c.name;
    mic.pushSine(40);
    const std::vector<float> samples = rec.stopRecording();
    EXPECT_EQ(samples.size(), delivered.load()) << c.name;
    EXPECT_GT(samples.size(), before * 9) << c.name;  // the speech after the dropout is there
    EXPECT_EQ(lost, 0) << c.name;
    EXPECT_TRUE(caseLogs.contains("[Audio] Engine restarted after device change")) << c.name;
    executor.advance(AudioRecorder::kGiveUpAfter);
    EXPECT_EQ(lost, 0) << c.name;
  }
}

// No microphone comes back: the recorder keeps asking for one until it
// gives up, then ends the recording and says so once; what was recorded
// before is the recording.
TEST_F(AudioRecorderTest, AMicrophoneGoneForGoodEndsTheRecordingWithWhatItRecorded) {
  int lost = 0;
  std::optional<SteadyTime> wentAway;
  Subscription watch = recorder.inputLost().connect([&](SteadyTime at) {
    ++lost;
    wentAway = at;
  });
  ASSERT_TRUE(start().ok());
  input.pushSine(3);
  const size_t before = chunkTotal();
  input.openError = Error("The sound server has no default device");
  const SteadyTime lostAt = executor.clock().monotonicNow();
  input.changeConfiguration();
  executor.advance(AudioRecorder::kGiveUpAfter - 1ms);
  EXPECT_TRUE(recorder.isRecording.get());
  EXPECT_EQ(lost, 0);
  EXPECT_GE(input.openCount, 10);  // asked again and again, not once
  EXPECT_TRUE(logs.containsAt(LogLevel::WARN,
                              "[Audio] Engine restart failed after config change: The sound server has no default "
                              "device; trying again"));
  executor.advance(AudioRecorder::kRestartDelay);
  EXPECT_FALSE(recorder.isRecording.get());
  EXPECT_EQ(lost, 1);
  EXPECT_EQ(wentAway, lostAt);
  EXPECT_EQ(recorder.peakLevel.get(), 0.0f);
  EXPECT_TRUE(logs.containsAt(LogLevel::ERROR,
                              "[Audio] Engine restart failed after config change: The sound server has no default device"));
  const int opens = input.openCount;
  executor.advance(5s);
  EXPECT_EQ(input.openCount, opens);
  EXPECT_EQ(recorder.stopRecording().size(), before);
  EXPECT_TRUE(recorder.stopRecording().empty());
  EXPECT_EQ(lost, 1);
}

// A second loss in the same recording gets its own time: the clock of the
// first ended when the microphone came back.
TEST_F(AudioRecorderTest, EachLossOfTheMicrophoneGetsTheWholeWaitAnew) {
  int lost = 0;
  Subscription watch = recorder.inputLost().connect([&](SteadyTime) { ++lost; });
  ASSERT_TRUE(start().ok());
  input.openError = Error("gone");
  input.changeConfiguration();
  executor.advance(8s);
  input.openError.reset();
  executor.advance(AudioRecorder::kRestartDelay);
  ASSERT_TRUE(input.isRunning());
  input.openError = Error("gone");
  input.changeConfiguration();
  executor.advance(8s);
  EXPECT_TRUE(recorder.isRecording.get());
  EXPECT_EQ(lost, 0);
  input.openError.reset();
  executor.advance(AudioRecorder::kRestartDelay);
  EXPECT_TRUE(input.isRunning());
}

TEST_F(AudioRecorderTest, AStopWhileTheMicrophoneIsAwayEndsTheRetries) {
  int lost = 0;
  Subscription watch = recorder.inputLost().connect([&](SteadyTime) { ++lost; });
  ASSERT_TRUE(start().ok());
  input.pushSine(3);
  const size_t before = chunkTotal();
  input.openError = Error("gone");
  input.changeConfiguration();
  executor.advance(2s);
  EXPECT_EQ(recorder.stopRecording().size(), before);
  const int opens = input.openCount;
  executor.advance(AudioRecorder::kGiveUpAfter);
  EXPECT_EQ(input.openCount, opens);
  EXPECT_EQ(lost, 0);
}

// While the microphone is gone and asked for again nothing is recorded, and
// the recorder says so: from the first reopen that fails until it comes
// back, the recording stops or the recorder gives up. A device change that
// reopens at once is no loss.
TEST_F(AudioRecorderTest, ItSaysWhileItWaitsForTheMicrophone) {
  enum class End { comesBack, stop, givesUp };
  for (const End end : {End::comesBack, End::stop, End::givesUp}) {
    SCOPED_TRACE(static_cast<int>(end));
    testing::FakeAudioInput mic;
    AudioRecorder rec(mic, executor, &executor);
    std::vector<bool> said;
    Subscription watch = rec.isWaitingForInput.subscribe([&](const bool& waiting) { said.push_back(waiting); });
    ASSERT_TRUE(testing::runTask(executor, rec.startRecording()).ok());
    mic.changeConfiguration();
    executor.advance(AudioRecorder::kRestartDelay);
    ASSERT_TRUE(mic.isRunning());
    EXPECT_FALSE(rec.isWaitingForInput.get());  // reopened at the first try

    mic.openError = Error("The sound server has no default device");
    mic.changeConfiguration();
    executor.advance(AudioRecorder::kRestartDelay - 1ms);
    EXPECT_FALSE(rec.isWaitingForInput.get());
    executor.advance(1ms);
    EXPECT_TRUE(rec.isWaitingForInput.get());
    executor.advance(3s);
    EXPECT_TRUE(rec.isWaitingForInput.get());
    switch (end) {
      case End::comesBack:
        mic.openError.reset();
        executor.advance(AudioRecorder::kRestartDelay);
        ASSERT_TRUE(mic.isRunning());
        break;
      case End::stop: (void)rec.stopRecording(); break;
      case End::givesUp:
        executor.advance(AudioRecorder::kGiveUpAfter);
        ASSERT_FALSE(rec.isRecording.get());
        (void)rec.stopRecording();
        break;
    }
    EXPECT_FALSE(rec.isWaitingForInput.get());
    EXPECT_EQ(said, (std::vector<bool>{true, false}));
  }
}

TEST_F(AudioRecorderTest, ChangesWhileIdleOrAfterStopDoNothing) {
  input.changeConfiguration();
  executor.runUntilIdle();
  ASSERT_TRUE(start().ok());
  input.changeConfiguration();
  executor.runUntilIdle();
  recorder.stopRecording();
  ASSERT_TRUE(start().ok());  // a new recording inside the 0.5 s
  const int opens = input.openCount;
  executor.advance(1s);
  EXPECT_EQ(input.openCount, opens);  // the old restart was cancelled
  EXPECT_FALSE(logs.contains("Engine restarted"));
}

TEST_F(AudioRecorderTest, EchoGateSwitchingAndGating) {
  recorder.enableSoftwareAEC();
  auto gate = recorder.softwareAEC();
  recorder.enableSoftwareAEC();
  EXPECT_EQ(recorder.softwareAEC(), gate);
  size_t enabledLines = 0;
  for (const auto& l : logs.lines()) enabledLines += l.find("Software AEC enabled") != std::string::npos;
  EXPECT_EQ(enabledLines, 1u);

  ASSERT_TRUE(start().ok());
  input.pushSine(2, 0.01f);  // let the filter settle
  gate->appendReference(std::vector<float>(16000, 0.5f));
  const size_t before = chunks.size();
  input.pushSine(2, 0.01f);
  executor.runUntilIdle();
  ASSERT_EQ(chunks.size(), before + 2);
  // Whole frames are gated, the tail of each chunk passes.
  float peak = 0;
  for (size_t i = 0; i < 1280; ++i) peak = std::max(peak, std::fabs(chunks[before][i]));
  EXPECT_LT(peak, 0.01f * 0.06f);
  EXPECT_LT(recorder.peakLevel.get(), 0.0105f);

  recorder.stopRecording();
  EXPECT_EQ(recorder.softwareAEC(), nullptr);
  EXPECT_EQ(gate->referenceCount(), 0u);  // reset on the way out
  recorder.disableSoftwareAEC();
  EXPECT_TRUE(logs.contains("[Audio] Software AEC disabled"));
}

TEST_F(AudioRecorderTest, PermissionIsGranted) {
  EXPECT_TRUE(testing::runTask(executor, recorder.requestPermission()));
}

}  // namespace
}  // namespace voxlet
