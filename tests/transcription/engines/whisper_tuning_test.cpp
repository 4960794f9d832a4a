// The thread rule, the encoder context for a clip and the loop check that
// sends reduced-context output back to full context.

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/user_defaults.h"
#include "support/log_capture.h"
#include "transcription/engines/whisper_tuning.h"
#include "transcription/transcription_service.h"

namespace voxlet {
namespace {

TEST(WhisperTuning, ThreadsTakeTheIdleCoresBetweenFourAndEight) {
  struct Case {
    unsigned cores;
    double load;
    int threads;
  };
  const std::vector<Case> cases = {
      {0, 0.0, 4},    {1, 0.0, 1},   {2, 5.0, 2},   {4, 0.0, 4},   {6, 0.2, 6},  {8, 0.0, 8},
      {8, 0.4, 8},    {8, 1.6, 6},   {8, 3.0, 5},   {8, 25.0, 4},  {16, 0.0, 8}, {16, 9.0, 7},
      {64, 100.0, 4}, {8, -1.0, 8},  {8, std::numeric_limits<double>::quiet_NaN(), 8},
      {8, std::numeric_limits<double>::infinity(), 8},
  };
  for (const auto& c : cases)
    EXPECT_EQ(whisperThreadsFor(c.cores, c.load), c.threads) << c.cores << " cores, load " << c.load;
  const int now = currentWhisperThreads();
  EXPECT_GE(now, 1);
  EXPECT_LE(now, 8);
}

TEST(WhisperTuning, SettingsOverrideThreadsAndSwitchTheClipContextOff) {
  UserDefaults defaults;
  auto tuned = tunedWhisperConfiguration(defaults);
  EXPECT_EQ(tuned.threads, 0);  // chosen at each transcription
  EXPECT_TRUE(tuned.audioContextSizedToClip);

  defaults.set(kWhisperThreadsKey, 6);
  defaults.set(kWhisperAudioContextSizedToClipKey, false);
  tuned = tunedWhisperConfiguration(defaults);
  EXPECT_EQ(tuned.threads, 6);
  EXPECT_FALSE(tuned.audioContextSizedToClip);
  defaults.set(kWhisperAudioContextSizedToClipKey, "YES");
  EXPECT_TRUE(tunedWhisperConfiguration(defaults).audioContextSizedToClip);

  // Nonsense falls back to the rule or is capped instead of reaching whisper.cpp.
  for (const auto& value : {nlohmann::json(0), nlohmann::json(-3), nlohmann::json("many")}) {
    defaults.set(kWhisperThreadsKey, value);
    EXPECT_EQ(tunedWhisperConfiguration(defaults).threads, 0) << value.dump();
  }
  defaults.set(kWhisperThreadsKey, 100000);
  EXPECT_EQ(tunedWhisperConfiguration(defaults).threads, kMaxWhisperThreads);
}

TEST(WhisperTuning, ClipContextCoversTheClipPlusTheMarginNeverUnderTenSeconds) {
  struct Case {
    size_t samples;
    int frames;  // 0: the full window
  };
  const std::vector<Case> cases = {
      {0, 500},        // nothing to cover: the 10 s floor
      {8000, 500},     // 0.5 s
      {48000, 500},    // 3 s: 150 frames + margin is under the floor
      {119040, 500},   // 372 frames + 128: exactly the floor
      {119041, 501},   // a started frame counts
      {160000, 628},   // 10 s: 500 frames + margin
      {438720, 1499},  // 1371 frames: the last size below the window
      {438721, 0},     // 1372 + 128 reaches the window: full context
      {464000, 0},     // 29 s
      {496000, 0},     // 31 s: longer than the window
  };
  for (const auto& c : cases) EXPECT_EQ(clipSizedAudioContext(c.samples), c.frames) << c.samples;
  for (size_t samples = 0; samples <= 480000; samples += 997) {
    const int frames = clipSizedAudioContext(samples);
    if (frames == 0) continue;
    EXPECT_GE(static_cast<size_t>(frames - kWhisperAudioContextMargin) * kWhisperSamplesPerEncoderFrame, samples);
    EXPECT_GE(frames, kWhisperLeastAudioContext);
    EXPECT_LT(frames, kWhisperFullAudioContext);
  }
  EXPECT_EQ(encoderWindowText(clipSizedAudioContext(49600), 49600), "Encoder window: 500 frames (10.0 s) for a 3.1 s clip");
  EXPECT_EQ(encoderWindowText(0, 496000), "Encoder window: 1500 frames (30.0 s) for a 31.0 s clip");
}

TEST(WhisperTuning, LoopDetectorFlagsRepetitionNotSpeech) {
  struct Case {
    std::string text;
    bool loop;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"Hello.", false},
      {"No, no, no, no.", false},  // four words of one word is speech
      {"Please send the quarterly report to Maria before Friday and copy the finance team on the thread.", false},
      {"I think we should meet on Tuesday. On Tuesday the office is closed, so let's say Wednesday at ten instead, "
       "unless you would rather do it online, in which case Tuesday works after all.",
       false},
      {"Thank you. Thank you. Thank you. Thank you.", true},
      {"and then we went to the and then we went to the and then we went to the and then we went to the", true},
      {"so so so so so so so so", true},
      {std::string(200, '!'), true},  // no words: only the compression ratio sees it
  };
  for (const auto& c : cases) EXPECT_EQ(looksLikeRepetitionLoop(c.text), c.loop) << c.text;
  EXPECT_GT(compressionRatio("la la la la la la la la la la la la la la la la"), 2.4);
  EXPECT_LT(compressionRatio("Please send the quarterly report to Maria before Friday."), 2.4);
}

TEST(WhisperTuning, LoopAtReducedContextIsTranscribedAgainAtFullContext) {
  struct Case {
    int context;
    std::vector<std::string> answers;  // per call
    std::vector<int> expectedCalls;
    std::string expectedText;
  };
  const std::string loop = "thank you thank you thank you thank you thank you";
  const std::vector<Case> cases = {
      {278, {"Send it today."}, {278}, "Send it today."},
      {278, {loop, "Send it today."}, {278, 0}, "Send it today."},
      {278, {loop, loop}, {278, 0}, loop},  // full context has the last word
      {0, {loop}, {0}, loop},               // already full: nothing to fall back to
  };
  for (const auto& c : cases) {
    testing::LogCapture logs;
    std::vector<int> calls;
    auto text = transcribeFallingBackOnLoop(c.context, [&](int frames) -> Result<std::string> {
      calls.push_back(frames);
      return c.answers.at(calls.size() - 1);
    });
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text.value(), c.expectedText);
    EXPECT_EQ(calls, c.expectedCalls);
    EXPECT_EQ(logs.contains("transcribing again at full context"), c.expectedCalls.size() == 2);
  }

  // A failure is not retried: it is no loop.
  std::vector<int> calls;
  auto failed = transcribeFallingBackOnLoop(278, [&](int frames) -> Result<std::string> {
    calls.push_back(frames);
    return Error("Transcription failed", 1102);
  });
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(calls, std::vector<int>{278});
}

}  // namespace
}  // namespace voxlet
