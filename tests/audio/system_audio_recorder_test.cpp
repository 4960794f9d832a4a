#include "audio/system_audio_recorder.h"

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "support/fake_audio_devices.h"
#include "support/log_capture.h"
#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {

using Buffers = std::vector<SystemAudioBuffer>;

SystemAudioFormat floatFormat(double rate, uint32_t channels, bool nonInterleaved) {
  SystemAudioFormat f;
  f.sampleRate = rate;
  f.isFloat = true;
  f.isNonInterleaved = nonInterleaved;
  f.channelsPerFrame = channels;
  f.bytesPerFrame = nonInterleaved ? 4 : 4 * channels;
  f.bitsPerChannel = 32;
  return f;
}

SystemAudioFormat int16Format(uint32_t channels, uint32_t bits = 16) {
  SystemAudioFormat f;
  f.sampleRate = 16000;
  f.isSignedInteger = true;
  f.channelsPerFrame = channels;
  f.bytesPerFrame = 2 * channels;
  f.bitsPerChannel = bits;
  return f;
}

TEST(SystemAudioConversionTest, MixToMonoTable) {
  // 48 kHz stereo interleaved: frames (1, 3), (5, 7).
  std::vector<float> stereo = {1, 3, 5, 7};
  EXPECT_EQ(SystemAudioRecorder::mixToMono({{stereo.data(), 16}}, floatFormat(48000, 2, false)),
            (std::vector<float>{2, 6}));
  // Mono float is copied.
  std::vector<float> mono = {0.25f, -0.5f};
  EXPECT_EQ(SystemAudioRecorder::mixToMono({{mono.data(), 8}}, floatFormat(16000, 1, false)), mono);
  // 16-bit: opposite channels cancel; -32768 is -1.0.
  std::vector<int16_t> pcm = {16384, -16384};
  EXPECT_EQ(SystemAudioRecorder::mixToMono({{pcm.data(), 4}}, int16Format(2)), (std::vector<float>{0.0f}));
  std::vector<int16_t> low = {-32768};
  EXPECT_EQ(SystemAudioRecorder::mixToMono({{low.data(), 2}}, int16Format(1)), (std::vector<float>{-1.0f}));
  // Wider integers give nothing; so does an interleaved buffer without data.
  std::vector<int32_t> wide = {1, 2};
  EXPECT_TRUE(SystemAudioRecorder::mixToMono({{wide.data(), 8}}, int16Format(1, 32)).empty());
  EXPECT_TRUE(SystemAudioRecorder::mixToMono({{nullptr, 16}}, floatFormat(48000, 2, false)).empty());
  // Non-interleaved: buffers averaged; a missing buffer counts as zeros.
  std::vector<float> left = {1, 1}, right = {3, 3};
  EXPECT_EQ(SystemAudioRecorder::mixToMono({{left.data(), 8}, {right.data(), 8}}, floatFormat(48000, 2, true)),
            (std::vector<float>{2, 2}));
  EXPECT_EQ(SystemAudioRecorder::mixToMono({{left.data(), 8}, {nullptr, 8}}, floatFormat(48000, 2, true)),
            (std::vector<float>{0.5f, 0.5f}));
  // Without a format: one channel per buffer, floats.
  EXPECT_EQ(SystemAudioRecorder::mixToMono({{left.data(), 8}, {right.data(), 8}}, std::nullopt),
            (std::vector<float>{2, 2}));
}

TEST(SystemAudioConversionTest, ShortChannelBuffersAreNeverReadPastTheirEnd) {
  std::vector<float> full(480, 1.0f);
  std::vector<float> shorter(100, 3.0f);
  auto out = SystemAudioRecorder::mixToMono({{full.data(), 1920}, {shorter.data(), 400}}, std::nullopt);
  ASSERT_EQ(out.size(), 480u);
  EXPECT_EQ(out[99], 2.0f);
  EXPECT_EQ(out[100], 0.5f);
  // An interleaved format that claims more channels than the bytes hold.
  std::vector<float> odd = {1, 2, 3};
  SystemAudioFormat liar = floatFormat(48000, 2, false);
  liar.bytesPerFrame = 4;
  EXPECT_EQ(SystemAudioRecorder::mixToMono({{odd.data(), 12}}, liar).size(), 1u);
}

TEST(SystemAudioConversionTest, ResampleTable) {
  std::vector<float> ramp(512);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i);
  auto at48 = SystemAudioRecorder::resampleTo16k(ramp, 48000);
  ASSERT_EQ(at48.size(), 170u);
  EXPECT_EQ(at48[0], 0.0f);
  EXPECT_EQ(at48[1], 3.0f);
  EXPECT_EQ(at48[169], 507.0f);
  EXPECT_EQ(SystemAudioRecorder::resampleTo16k(ramp, 16000), ramp);
  EXPECT_EQ(SystemAudioRecorder::resampleTo16k(ramp, 0), ramp);
  EXPECT_TRUE(SystemAudioRecorder::resampleTo16k(std::vector<float>{1, 2}, 48000).empty());
  auto at44 = SystemAudioRecorder::resampleTo16k(ramp, 44100);
  ASSERT_EQ(at44.size(), 185u);  // 512 / 2.75625
  EXPECT_EQ(at44[1], 2.0f);
  EXPECT_EQ(at44[2], 5.0f);  // 5.5125 truncated
}

class SystemAudioRecorderTest : public ::testing::Test {
 protected:
  testing::LogCapture logs;
  testing::VirtualTimeExecutor executor;
  SerialQueue queue{"com.voxlet.systemAudio", executor};
  testing::FakeSystemAudioCapture capture;
  SystemAudioRecorder recorder{capture, executor, queue};
};

TEST_F(SystemAudioRecorderTest, DeliversConvertedCyclesOnItsQueue) {
  std::vector<std::vector<float>> chunks;
  bool onQueue = true;
  recorder.onAudioChunk = [&](const std::vector<float>& c) {
    chunks.push_back(c);
    onQueue = onQueue && queue.runsTasksOnCurrentThread();
  };
  capture.format = floatFormat(48000, 2, false);
  ASSERT_TRUE(recorder.startCapturing().ok());
  EXPECT_TRUE(recorder.isCapturing.get());
  EXPECT_TRUE(recorder.hasPermission.get());
  std::vector<float> cycle(512 * 2, 0.5f);
  capture.deliver({cycle});
  capture.deliver({std::vector<float>(4, 0.5f)});  // 2 frames: an empty chunk
  capture.deliver({});                              // no buffers: nothing
  executor.runUntilIdle();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].size(), 170u);
  EXPECT_TRUE(chunks[1].empty());
  EXPECT_TRUE(onQueue);
  EXPECT_EQ(recorder.audioCount(), 3);

  ASSERT_TRUE(recorder.startCapturing().ok());  // no-op
  EXPECT_EQ(capture.startCount, 1);
  recorder.stopCapturing();
  EXPECT_FALSE(recorder.isCapturing.get());
  EXPECT_TRUE(logs.contains("[SystemAudio] System audio capture stopped"));
  const size_t lines = logs.lines().size();
  recorder.stopCapturing();
  EXPECT_EQ(logs.lines().size(), lines);
}

TEST_F(SystemAudioRecorderTest, WithoutAFormatCyclesAreTakenAs48kNonInterleaved) {
  std::vector<std::vector<float>> chunks;
  recorder.onAudioChunk = [&](const std::vector<float>& c) { chunks.push_back(c); };
  ASSERT_TRUE(recorder.startCapturing().ok());
  capture.deliver({std::vector<float>(480, 0.2f), std::vector<float>(480, 0.4f)});
  executor.runUntilIdle();
  ASSERT_EQ(chunks.size(), 1u);
  ASSERT_EQ(chunks[0].size(), 160u);
  EXPECT_NEAR(chunks[0][0], 0.3f, 1e-6);
}

TEST_F(SystemAudioRecorderTest, AFailedStartIsTornDownAndReported) {
  capture.startError = Error("no monitor");
  auto status = recorder.startCapturing();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "Failed to start system audio capture");
  EXPECT_FALSE(recorder.isCapturing.get());
  EXPECT_FALSE(recorder.hasPermission.get());
  EXPECT_EQ(capture.stopCount, 1);
  EXPECT_EQ(capture.failed().slotCount(), 0u);
}

TEST_F(SystemAudioRecorderTest, AStreamFailureStopsAndCallsTheUnexpectedStopPath) {
  int unexpected = 0;
  recorder.onUnexpectedStop = [&] { ++unexpected; };
  ASSERT_TRUE(recorder.startCapturing().ok());
  capture.fail("server gone");
  executor.runUntilIdle();
  EXPECT_EQ(unexpected, 1);
  EXPECT_FALSE(recorder.isCapturing.get());
  EXPECT_TRUE(recorder.hasPermission.get());
  EXPECT_TRUE(logs.contains("System audio capture stopped unexpectedly: server gone"));
  capture.fail("again");
  executor.runUntilIdle();
  EXPECT_EQ(unexpected, 1);
}

TEST_F(SystemAudioRecorderTest, ANewDefaultOutputIsFollowedAndAFailedRestartIsABrokenCapture) {
  int unexpected = 0;
  std::vector<std::vector<float>> chunks;
  recorder.onUnexpectedStop = [&] { ++unexpected; };
  recorder.onAudioChunk = [&](const std::vector<float>& c) { chunks.push_back(c); };
  capture.changeDevice();  // not capturing: nothing happens
  executor.runUntilIdle();
  EXPECT_EQ(capture.startCount, 0);
  ASSERT_TRUE(recorder.startCapturing().ok());
  capture.changeDevice();
  executor.runUntilIdle();
  EXPECT_EQ(capture.startCount, 2);
  EXPECT_EQ(capture.stopCount, 1);
  EXPECT_TRUE(recorder.isCapturing.get());
  EXPECT_TRUE(logs.contains("[SystemAudio] Default output changed; capturing its monitor"));
  capture.deliver({std::vector<float>(480, 0.2f)});
  executor.runUntilIdle();
  EXPECT_EQ(chunks.size(), 1u);  // the new capture delivers as the old one did

  capture.startError = Error("no monitor");
  capture.changeDevice();
  executor.runUntilIdle();
  EXPECT_EQ(unexpected, 1);
  EXPECT_FALSE(recorder.isCapturing.get());
  recorder.stopCapturing();
  EXPECT_EQ(capture.deviceChanged().slotCount(), 0u);
}

}  // namespace
}  // namespace voxlet
