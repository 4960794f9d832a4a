#include <gtest/gtest.h>

#include "platform/ml/voice_activity_detector.h"

namespace voxlet {
namespace {

struct Expect {
  int chunk;
  VadEventKind kind;
  int64_t sample;
};

// Runs probabilities chunk by chunk (4096 samples each) and collects events.
std::vector<Expect> run(const std::vector<float>& probabilities, const VadSegmentationConfig& config) {
  VadStreamState state;
  std::vector<Expect> events;
  for (size_t i = 0; i < probabilities.size(); ++i) {
    auto r = advanceVadStream(state, probabilities[i], 4096, 0.5f, config, 2);
    EXPECT_EQ(r.probability, probabilities[i]);
    state = r.state;
    if (r.event) events.push_back({static_cast<int>(i), r.event->kind, r.event->sampleIndex});
  }
  EXPECT_EQ(state.processedSamples, static_cast<int64_t>(probabilities.size()) * 4096);
  return events;
}

VadSegmentationConfig systemConfig(double minSilence) {
  VadSegmentationConfig c;
  c.minSpeechDuration = 0.15;
  c.minSilenceDuration = minSilence;
  c.maxSpeechDuration = 180;
  c.speechPadding = 0.1;
  return c;
}

TEST(VoiceActivityStreamTest, StartAndEndWithHysteresisAndPadding) {
  // Speech from chunk 2; 0.4 sits between the off (0.35) and on (0.5)
  // thresholds and does not start a silence; three quiet chunks (0.768 s)
  // reach the 0.75 s silence.
  const auto events = run({0.0f, 0.1f, 0.9f, 0.4f, 0.9f, 0.2f, 0.2f, 0.2f, 0.0f}, systemConfig(0.75));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].chunk, 2);
  EXPECT_EQ(events[0].kind, VadEventKind::speechStart);
  EXPECT_EQ(events[0].sample, 2 * 4096 - 1600);  // padded by 0.1 s
  EXPECT_EQ(events[1].chunk, 7);
  EXPECT_EQ(events[1].kind, VadEventKind::speechEnd);
  EXPECT_EQ(events[1].sample, 5 * 4096 + 1600);
}

TEST(VoiceActivityStreamTest, SpeechReturningBeforeTheSilenceIsLongEnoughKeepsItGoing) {
  const auto events = run({0.9f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f}, systemConfig(0.75));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].chunk, 6);
  EXPECT_EQ(events[1].sample, 4 * 4096 + 1600);
}

TEST(VoiceActivityStreamTest, MinimumSpeechLongerThanAChunkNeedsSeveralSpeechChunks) {
  VadSegmentationConfig c = systemConfig(0.5);
  c.minSpeechDuration = 0.5;  // two chunks
  const auto events = run({0.9f, 0.1f, 0.9f, 0.9f}, c);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].chunk, 3);
  EXPECT_EQ(events[0].sample, 2 * 4096 - 1600);
}

TEST(VoiceActivityStreamTest, MaximumSpeechSplitsAtTheLongestSilence) {
  VadSegmentationConfig c = systemConfig(2.0);
  c.maxSpeechDuration = 2.0;  // 7.8 chunks
  // Dips of one chunk (0.25) at 2 and of two chunks at 4-5: the longer wins.
  const auto events = run({0.9f, 0.9f, 0.25f, 0.9f, 0.2f, 0.2f, 0.9f, 0.9f, 0.9f}, c);
  // The speech that goes on after the split starts again at once.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].kind, VadEventKind::speechEnd);
  EXPECT_EQ(events[1].chunk, 7);
  EXPECT_EQ(events[1].sample, 4 * 4096);
  EXPECT_EQ(events[2].kind, VadEventKind::speechStart);
  EXPECT_EQ(events[2].chunk, 8);
  c.useMaxPossibleSilenceAtMaxSpeech = false;
  const auto latest = run({0.9f, 0.9f, 0.2f, 0.2f, 0.9f, 0.25f, 0.9f, 0.9f, 0.9f}, c);
  ASSERT_EQ(latest.size(), 3u);
  EXPECT_EQ(latest[1].sample, 5 * 4096);
}

TEST(VoiceActivityStreamTest, EventTimesAreRounded) {
  VadStreamState state;
  auto r = advanceVadStream(state, 0.9f, 4096, 0.5f, systemConfig(0.75), 2);
  ASSERT_TRUE(r.event);
  EXPECT_DOUBLE_EQ(r.event->time, 0.0);
  state = r.state;
  state.processedSamples = 12345;
  state.speechStartSample = 12345;
  r = advanceVadStream(state, 0.0f, 4096, 0.5f, systemConfig(0), 1);
  ASSERT_TRUE(r.event);
  EXPECT_DOUBLE_EQ(r.event->time, 0.9);  // (12345 + 1600) / 16000 = 0.87
}

TEST(VoiceActivityStreamTest, NegativeDurationsAreInvalid) {
  VadSegmentationConfig c;
  EXPECT_TRUE(c.isValid());
  c.minSilenceDuration = -0.1;
  EXPECT_FALSE(c.isValid());
}

}  // namespace
}  // namespace voxlet
