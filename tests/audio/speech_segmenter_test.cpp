#include "audio/speech_segmenter.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {

std::vector<float> seconds(double s) { return std::vector<float>(static_cast<size_t>(s * 16000), 0.1f); }

class SpeechSegmenterTest : public ::testing::Test {
 protected:
  // Feeds `total` seconds of speech in 1 s calls, time moving along.
  std::vector<SpeechSegmenter::Segment> speak(double total, double step = 1.0) {
    std::vector<SpeechSegmenter::Segment> out;
    for (double done = 0; done + 1e-9 < total; done += step) {
      executor.advance(fromSeconds(step));
      auto segs = segmenter.process(seconds(std::min(step, total - done)), true);
      for (auto& s : segs) out.push_back(std::move(s));
    }
    return out;
  }

  testing::VirtualTimeExecutor executor;
  SpeechSegmenter segmenter{executor};
  testing::LogCapture logs;
};

TEST_F(SpeechSegmenterTest, RuleCCutsContinuousSpeechAt30SecondsWithTwoSecondsOverlap) {
  segmenter.reset();
  auto segs = speak(29);
  EXPECT_TRUE(segs.empty());
  segs = speak(1);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_DOUBLE_EQ(segs[0].duration, 30.0);
  EXPECT_DOUBLE_EQ(segs[0].startTime, 1.0);
  EXPECT_DOUBLE_EQ(segs[0].endTime, 30.0);
  EXPECT_DOUBLE_EQ(segmenter.bufferedDuration(), 2.0);
  EXPECT_TRUE(logs.contains("[VAD] Segmenter Rule C: hard cap at 30.0s"));
  EXPECT_TRUE(logs.contains("[VAD] Segment emitted: duration=30.0s"));
  // The next segment starts at the previous end, with the overlap in it.
  segs = speak(28);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_DOUBLE_EQ(segs[0].startTime, 30.0);
  EXPECT_DOUBLE_EQ(segs[0].duration, 30.0);
}

TEST_F(SpeechSegmenterTest, RuleAEmitsAtTheFirstPauseAfter25Seconds) {
  const struct {
    double speech;
    bool emits;
  } cases[] = {{27, true}, {25, true}, {24, false}};
  for (const auto& c : cases) {
    segmenter.reset();
    speak(c.speech);
    executor.advance(100ms);
    auto segs = segmenter.process(seconds(0.1), false);
    EXPECT_EQ(segs.size(), c.emits ? 1u : 0u) << c.speech;
    if (c.emits) {
      EXPECT_DOUBLE_EQ(segs[0].duration, c.speech);
      EXPECT_EQ(segmenter.bufferedDuration(), 0.0);
    }
  }
  EXPECT_TRUE(logs.contains("Segmenter Rule A: natural break at 27.0s"));
}

TEST_F(SpeechSegmenterTest, RuleBWaitsForTenSecondsOfPauseAndTwoSecondsOfSpeech) {
  segmenter.reset();
  speak(12);
  executor.advance(1s);
  EXPECT_TRUE(segmenter.process(seconds(1), false).empty());  // pause starts now
  executor.advance(9s);
  EXPECT_TRUE(segmenter.process(seconds(1), false).empty());  // 9 s
  executor.advance(1s);
  auto segs = segmenter.process(seconds(1), false);  // 10 s
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_DOUBLE_EQ(segs[0].duration, 12.0);
  EXPECT_TRUE(logs.contains("Segmenter Rule B: long pause at 12.0s"));
  // Once per pause.
  executor.advance(20s);
  EXPECT_TRUE(segmenter.process(seconds(1), false).empty());

  // 1.5 s of speech never goes out at a pause; the next speech joins it.
  segmenter.reset();
  speak(1.5, 0.5);
  executor.advance(1s);
  EXPECT_TRUE(segmenter.process({}, false).empty());
  executor.advance(30s);
  EXPECT_TRUE(segmenter.process({}, false).empty());
  speak(1);
  EXPECT_DOUBLE_EQ(segmenter.bufferedDuration(), 2.5);
}

TEST_F(SpeechSegmenterTest, SilentSamplesAreNeverBuffered) {
  segmenter.reset();
  segmenter.process(seconds(3), false);
  EXPECT_EQ(segmenter.bufferedDuration(), 0.0);
}

TEST_F(SpeechSegmenterTest, FlushEmitsTheRemainderFromOneSecondOn) {
  const struct {
    size_t samples;
    size_t segments;
  } cases[] = {{14400, 0}, {16000, 1}};
  for (const auto& c : cases) {
    segmenter.reset();
    executor.advance(2s);
    segmenter.process(std::vector<float>(c.samples, 0.1f), true);
    executor.advance(1s);
    auto segs = segmenter.flush();
    ASSERT_EQ(segs.size(), c.segments) << c.samples;
    if (c.segments) {
      EXPECT_DOUBLE_EQ(segs[0].startTime, 2.0);
      EXPECT_DOUBLE_EQ(segs[0].endTime, 3.0);
    } else {
      EXPECT_EQ(segmenter.bufferedDuration(), 0.9);
    }
  }
}

TEST(SpeechSegmenterNoResetTest, WithoutResetAllTimesAreZero) {
  testing::VirtualTimeExecutor executor;
  SpeechSegmenter segmenter(executor);
  executor.advance(5s);
  for (int i = 0; i < 10; ++i) segmenter.process(std::vector<float>(16000, 0.1f), true);
  auto segs = segmenter.flush();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].startTime, 0.0);
  EXPECT_EQ(segs[0].endTime, 0.0);
}

}  // namespace
}  // namespace voxlet
