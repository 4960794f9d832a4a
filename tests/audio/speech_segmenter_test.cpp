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
    auto segs = segmenter.process({}, false);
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
  EXPECT_TRUE(segmenter.process({}, false).empty());  // pause starts now
  executor.advance(9s);
  EXPECT_TRUE(segmenter.process({}, false).empty());  // 9 s
  executor.advance(1s);
  auto segs = segmenter.process({}, false);  // 10 s
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_DOUBLE_EQ(segs[0].duration, 12.0);
  EXPECT_TRUE(logs.contains("Segmenter Rule B: long pause at 12.0s"));
  // Once per pause.
  executor.advance(20s);
  EXPECT_TRUE(segmenter.process({}, false).empty());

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

// What the voice-activity processor drains as speech ends comes with the
// speaking flag off: the last words of the utterance are in it.
TEST_F(SpeechSegmenterTest, SpeechDrainedAsSpeechEndsStaysWithItsUtterance) {
  segmenter.reset();
  speak(3);
  executor.advance(256ms);
  EXPECT_TRUE(segmenter.process(seconds(0.256), false).empty());
  EXPECT_DOUBLE_EQ(segmenter.bufferedDuration(), 3.256);
  executor.advance(10s);
  auto segs = segmenter.process({}, false);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_DOUBLE_EQ(segs[0].duration, 3.256);
  EXPECT_DOUBLE_EQ(segs[0].startTime, 1.0);
}

// Speech collected before the segmenter was reset arrives at once, with the
// speaking flag off: it is a segment of its own, dated back by its length,
// and the pause after it counts from its arrival.
TEST_F(SpeechSegmenterTest, SpeechFromBeforeTheResetBecomesASegmentOfItsOwn) {
  segmenter.reset();
  executor.advance(250ms);
  EXPECT_TRUE(segmenter.process(seconds(3), false).empty());
  executor.advance(10s);
  auto segs = segmenter.process({}, false);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_DOUBLE_EQ(segs[0].duration, 3.0);
  EXPECT_DOUBLE_EQ(segs[0].startTime, -2.75);
  EXPECT_DOUBLE_EQ(segs[0].endTime, 10.25);
  // The next utterance is not joined to it.
  speak(2);
  segs = segmenter.flush();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_DOUBLE_EQ(segs[0].duration, 2.0);
}

// The stop drains the last speech with the flag off; the flush then emits
// everything down to one chunk of the voice-activity processor (4096
// samples), the least speech it passes on: a single short word.
TEST_F(SpeechSegmenterTest, FlushEmitsTheRemainderDownToOneDetectorChunk) {
  const struct {
    size_t speaking;
    size_t atTheStop;
    size_t segments;
  } cases[] = {{0, 4000, 0}, {0, 4096, 1}, {0, 9600, 1}, {16000, 4096, 1}};
  for (const auto& c : cases) {
    segmenter.reset();
    executor.advance(2s);
    if (c.speaking) segmenter.process(std::vector<float>(c.speaking, 0.1f), true);
    executor.advance(1s);
    segmenter.process(std::vector<float>(c.atTheStop, 0.1f), false);
    auto segs = segmenter.flush();
    ASSERT_EQ(segs.size(), c.segments) << c.speaking << " " << c.atTheStop;
    if (c.segments) {
      EXPECT_EQ(segs[0].samples.size(), c.speaking + c.atTheStop);
      EXPECT_DOUBLE_EQ(segs[0].endTime, 3.0);
      if (c.speaking) {
        EXPECT_DOUBLE_EQ(segs[0].startTime, 2.0);
      }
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
