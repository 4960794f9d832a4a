#include "streaming/continuous_speaker_tracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/async/serial_queue.h"
#include "support/log_capture.h"
#include "support/scripted_speaker_embedder.h"
#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {

using testing::axis;
using testing::unitVector;

struct Fixture {
  testing::VirtualTimeExecutor main;
  testing::ScriptedSpeakerEmbedder embedder;
  ContinuousSpeakerTracker tracker{embedder, main};
  Fixture() {
    embedder.answers = {axis(0)};
    tracker.reset();
  }
  void feed(size_t samples) { tracker.feed(std::vector<float>(samples, 0.1f)); }
  // Opens a speaker for each axis in turn: a voice must be heard twice.
  void openSpeakers(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      tracker.assignSpeaker(axis(i));
      if (i > 0) tracker.assignSpeaker(axis(i));
    }
  }
};

TEST(ContinuousSpeakerTrackerTest, ChecksRunEveryTwoSecondsOfFedSpeechOnTheNewestThreeSeconds) {
  struct Case {
    std::vector<size_t> feeds;
    size_t checks;
    size_t buffered;
    double lastDuration;
    size_t embedded;  // samples given to the model at the last check
  };
  const std::vector<Case> cases = {
      {{31999}, 0, 31999, 0, 0},
      {{31999, 1}, 1, 32000, 2.0, 32000},
      {{0}, 0, 0, 0, 0},
      {{60000}, 1, 48000, 3.75, 48000},
      {{20000, 20000, 20000}, 1, 48000, 2.5, 40000},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (size_t n : c.feeds) f.feed(n);
    SCOPED_TRACE(::testing::Message() << "first feed " << c.feeds.front());
    EXPECT_EQ(f.embedder.sampleCounts.size(), c.checks);
    EXPECT_EQ(f.tracker.rollingBufferSize(), c.buffered);
    ASSERT_EQ(f.tracker.timeline().size(), c.checks);
    if (c.checks) {
      EXPECT_EQ(f.embedder.sampleCounts.back(), c.embedded);
      EXPECT_DOUBLE_EQ(f.tracker.timeline().back().duration, c.lastDuration);
    }
  }
}

TEST(ContinuousSpeakerTrackerTest, ChecksWithoutAUsableEmbeddingRecordNothingAndRestartTheCount) {
  struct Case {
    const char* name;
    bool loaded;
    size_t buffered;
    std::optional<std::vector<float>> answer;
    bool warns;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      {"unloaded", false, 40000, axis(0), false},
      {"under one second", true, 15999, axis(0), false},
      {"no embedding", true, 40000, std::nullopt, false},
      {"not a number", true, 40000, std::vector<float>{nan, 0, 0}, true},
      {"infinite", true, 40000, std::vector<float>{std::numeric_limits<float>::infinity(), 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    Fixture f;
    f.embedder.loaded = c.loaded;
    f.embedder.answers.clear();
    if (c.answer) f.embedder.answers = {*c.answer};
    f.feed(c.buffered);
    f.tracker.checkSpeaker();
    EXPECT_TRUE(f.tracker.timeline().empty());
    EXPECT_EQ(f.tracker.speakerCount(), 0u);
    EXPECT_EQ(f.tracker.speechSinceLastCheck(), 0u);
    EXPECT_EQ(logs.containsAt(LogLevel::WARN, "[Speaker] ContinuousTracker: NaN embedding — discarding"), c.warns);
  }
}

TEST(ContinuousSpeakerTrackerTest, TheFirstEmbeddingOpensSpeakerZeroAtOnceAndEntriesCarryTheCheckTime) {
  testing::LogCapture logs;
  Fixture f;
  f.main.advance(5s);
  f.feed(32000);
  ASSERT_EQ(f.tracker.timeline().size(), 1u);
  EXPECT_EQ(f.tracker.timeline()[0], (ContinuousSpeakerTracker::SpeakerEntry{5.0, 0, 2.0}));
  EXPECT_TRUE(logs.containsAt(LogLevel::INFO, "[Speaker] ContinuousTracker: first speaker S0"));
  EXPECT_TRUE(logs.contains("[Speaker] ContinuousTracker: speaker=0, t=5.0s, speakers=1"));
  // A reset forgets everything and moves the origin.
  f.tracker.reset();
  EXPECT_TRUE(f.tracker.timeline().empty());
  EXPECT_EQ(f.tracker.speakerCount(), 0u);
  EXPECT_EQ(f.tracker.rollingBufferSize(), 0u);
  EXPECT_EQ(f.tracker.sessionStartDate(), f.main.now());
}

TEST(ContinuousSpeakerTrackerTest, ANewVoiceMustBeHeardTwiceAlikeBeforeItOpensASpeaker) {
  testing::LogCapture logs;
  Fixture f;
  EXPECT_EQ(f.tracker.assignSpeaker(axis(0)), 0);
  // One speaker: the threshold stays 0.45 whatever the embeddings.
  EXPECT_FLOAT_EQ(f.tracker.adaptiveThreshold(), 0.45f);
  // The second voice's first embedding is reported as the closest speaker.
  EXPECT_EQ(f.tracker.assignSpeaker(axis(1)), 0);
  EXPECT_EQ(f.tracker.speakerCount(), 1u);
  // Mutual similarity exactly 0.45 opens nothing; the older one is dropped.
  const auto tied = unitVector({0.0f, 0.45f, std::sqrt(1.0f - 0.45f * 0.45f)});
  EXPECT_EQ(f.tracker.assignSpeaker(tied), 0);
  EXPECT_EQ(f.tracker.speakerCount(), 1u);
  // Alike to the pending one (and not to axis 1): speaker 1 opens from both.
  const auto next = unitVector({0.0f, 0.0f, 1.0f, 0.2f});
  EXPECT_EQ(f.tracker.assignSpeaker(next), 1);
  ASSERT_EQ(f.tracker.speakerCount(), 2u);
  EXPECT_EQ(f.tracker.embeddingsOf(1).size(), 2u);
  EXPECT_EQ(f.tracker.embeddingsOf(1)[0], tied);
  EXPECT_TRUE(logs.contains("[Speaker] ContinuousTracker: new speaker S1 (mutual="));
}

TEST(ContinuousSpeakerTrackerTest, ThresholdAndBiasDecideMatches) {
  Fixture f;
  f.openSpeakers(2);  // speaker 0 holds one embedding, speaker 1 two identical ones
  // intra 1.0 (speaker 1), inter 0: 0.4 * 1 + 0.6 * 0 = 0.4.
  EXPECT_FLOAT_EQ(f.tracker.adaptiveThreshold(), 0.4f);
  // The previous speaker (1) wins over speaker 0 whose raw score is less
  // than 0.08 higher.
  const auto between = unitVector({0.62f, 0.58f});
  EXPECT_EQ(f.tracker.assignSpeaker(between), 1);
  // A match at most 0.03 above the threshold leaves the speaker unchanged.
  Fixture g;
  g.openSpeakers(2);
  const auto weak = unitVector({0.0f, 0.42f, std::sqrt(1.0f - 0.42f * 0.42f)});
  EXPECT_EQ(g.tracker.assignSpeaker(weak), 1);
  EXPECT_EQ(g.tracker.embeddingsOf(1).size(), 2u);
  const auto strong = unitVector({0.0f, 0.9f, std::sqrt(1.0f - 0.81f)});
  EXPECT_EQ(g.tracker.assignSpeaker(strong), 1);
  EXPECT_EQ(g.tracker.embeddingsOf(1).size(), 3u);
}

TEST(ContinuousSpeakerTrackerTest, TheEleventhVoiceGoesToTheClosestOfTen) {
  Fixture f;
  f.openSpeakers(10);
  ASSERT_EQ(f.tracker.speakerCount(), 10u);
  const auto eleventh = unitVector({0, 0, 0, 0.3f, 0, 0, 0, 0, 0, 0, 1.0f});
  EXPECT_EQ(f.tracker.assignSpeaker(eleventh), 3);
  EXPECT_EQ(f.tracker.assignSpeaker(eleventh), 3);
  EXPECT_EQ(f.tracker.speakerCount(), 10u);
}

TEST(ContinuousSpeakerTrackerTest, ASpeakerKeepsItsTenNewestEmbeddings) {
  Fixture f;
  f.tracker.assignSpeaker(axis(0));
  std::vector<std::vector<float>> updates;
  for (int k = 1; k <= 15; ++k) updates.push_back(unitVector({1.0f, 0.01f * static_cast<float>(k)}));
  for (const auto& u : updates) EXPECT_EQ(f.tracker.assignSpeaker(u), 0);
  const auto& kept = f.tracker.embeddingsOf(0);
  ASSERT_EQ(kept.size(), 10u);
  EXPECT_EQ(kept.front(), updates[5]);
  EXPECT_EQ(kept.back(), updates[14]);
  EXPECT_EQ(f.tracker.centroidOf(0), ContinuousSpeakerTracker::centroid(kept));
}

TEST(ContinuousSpeakerTrackerTest, EntriesIncludeBothBounds) {
  Fixture f;
  for (int i = 0; i < 3; ++i) {
    f.main.advance(1s);
    f.feed(32000);
  }
  using Entry = ContinuousSpeakerTracker::SpeakerEntry;
  struct Case {
    double from, to;
    size_t count;
  };
  for (const auto& c : std::vector<Case>{{1.0, 3.0, 3}, {1.0, 1.0, 1}, {1.001, 3.0, 2}, {1.0, 2.999, 2}, {3.0, 1.0, 0}}) {
    std::vector<Entry> got = f.tracker.entries(c.from, c.to);
    EXPECT_EQ(got.size(), c.count) << c.from << ".." << c.to;
  }
}

// Remembers whether each embedding ran on the embedding queue.
struct QueueWatchingEmbedder final : SpeakerEmbedder {
  QueueWatchingEmbedder(SpeakerEmbedder& inner, const Executor& queue) : inner(inner), queue(queue) {}
  bool isLoaded() const override { return inner.isLoaded(); }
  std::optional<std::vector<float>> embedding(std::span<const float> samples) override {
    onQueue.push_back(queue.runsTasksOnCurrentThread());
    return inner.embedding(samples);
  }
  SpeakerEmbedder& inner;
  const Executor& queue;
  std::vector<bool> onQueue;
};

// The network runs on the embedding queue, never inside the feed; results
// are recorded on the owner in check order with the time of their check, and
// a reset drops the results of the checks made before it.
TEST(ContinuousSpeakerTrackerTest, WithAQueueEmbeddingsRunThereAndLandInCheckOrder) {
  testing::VirtualTimeExecutor main;
  SerialQueue queue("speaker-test", main);
  testing::ScriptedSpeakerEmbedder scripted;
  scripted.answers = {axis(0), axis(1), axis(1)};
  QueueWatchingEmbedder embedder(scripted, queue);
  ContinuousSpeakerTracker tracker(embedder, main, &queue, &main);
  tracker.reset();

  tracker.feed(std::vector<float>(32000, 0.1f));
  main.advance(1s);  // runs the first check's embedding
  tracker.feed(std::vector<float>(32000, 0.1f));
  EXPECT_EQ(tracker.checksInFlight(), 1u);
  ASSERT_EQ(tracker.timeline().size(), 1u);
  bool settled = false;
  spawn(main, tracker.settled(), [&] { settled = true; });
  main.runUntilIdle();
  EXPECT_TRUE(settled);
  EXPECT_EQ(embedder.onQueue, (std::vector<bool>{true, true}));
  using Entry = ContinuousSpeakerTracker::SpeakerEntry;
  EXPECT_EQ(tracker.timeline(), (std::vector<Entry>{{0.0, 0, 2.0}, {1.0, 0, 2.0}}));

  tracker.feed(std::vector<float>(32000, 0.1f));
  tracker.reset();
  main.runUntilIdle();
  EXPECT_TRUE(tracker.timeline().empty());
  EXPECT_EQ(tracker.checksInFlight(), 0u);
  EXPECT_EQ(embedder.onQueue.size(), 3u);
}

}  // namespace
}  // namespace voxlet
