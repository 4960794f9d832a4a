#include "audio/speech_segmenter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <tuple>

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

namespace voxlet {
namespace {

constexpr size_t kChunk = 4096;  // one detector chunk, 0.256 s

struct Interval {
  int from, to;  // chunks
};

// Two sides of a meeting, stepped together one detector chunk at a time, as
// their streaming services feed them: every sample numbered, so a segment
// shows which speech it holds. A side's speaking flag stays up for three
// quiet chunks after its speech (the detector's silence before speech ends).
// Each side's speech start is passed to the other, as their owner does. A
// side may lag: its chunks reach its segmenter `lag` steps after they were
// heard, with the times they were heard at.
struct Meeting {
  struct Side {
    Side(std::string n, const Clock& clock) : name(std::move(n)), segmenter(clock) {}
    std::string name;
    SpeechSegmenter segmenter;
    std::vector<Interval> speech;
    int lag = 0;
    int quiet = 100;
    size_t position = 0;
    std::vector<float> said;
    struct Call {
      std::vector<float> samples;
      bool speaking;
      SpeechSegmenter::Timing timing;
    };
    std::deque<Call> late;
    std::vector<SpeechSegmenter::Segment> segments;
    bool speaksIn(int chunk) const {
      return std::any_of(speech.begin(), speech.end(), [&](auto i) { return i.from <= chunk && chunk < i.to; });
    }
    std::vector<size_t> sizes() const {
      std::vector<size_t> out;
      for (const auto& s : segments) out.push_back(s.samples.size());
      return out;
    }
    std::vector<float> joined() const {
      std::vector<float> out;
      for (const auto& s : segments) out.insert(out.end(), s.samples.begin(), s.samples.end());
      return out;
    }
  };

  testing::VirtualTimeExecutor executor;
  Side me{"Me", executor}, others{"Others", executor};
  float nextSample = 1;

  // Runs the timeline to `end` chunks, then flushes both sides.
  void run(int end) {
    me.segmenter.reset();
    others.segmenter.reset();
    for (int chunk = 0; chunk < end; ++chunk) {
      const double now = chunk * 0.256;
      hear(me, chunk, now);
      hear(others, chunk, now);
      deliver(me, others, me.lag);
      deliver(others, me, others.lag);
      executor.advance(256ms);
    }
    deliver(me, others, 0);
    deliver(others, me, 0);
    for (Side* side : {&me, &others})
      for (auto& s : side->segmenter.flush()) side->segments.push_back(std::move(s));
  }
  void hear(Side& side, int chunk, double now) {
    std::vector<float> samples;
    if (side.speaksIn(chunk)) {
      for (size_t i = 0; i < kChunk; ++i) samples.push_back(nextSample++);
      side.said.insert(side.said.end(), samples.begin(), samples.end());
    }
    side.quiet = samples.empty() ? side.quiet + 1 : 0;
    side.position += kChunk;
    side.late.push_back({std::move(samples), side.quiet <= 3, {now, now, side.position}});
  }
  static void deliver(Side& side, Side& other, int lag) {
    while (static_cast<int>(side.late.size()) > lag) {
      auto call = std::move(side.late.front());
      side.late.pop_front();
      for (auto& s : side.segmenter.process(call.samples, call.speaking, call.timing))
        side.segments.push_back(std::move(s));
      if (auto start = side.segmenter.turnStartedAt())
        for (auto& s : other.segmenter.endTurnBefore(*start)) other.segments.push_back(std::move(s));
    }
  }
  // Both sides' segments as History orders them (by start, then end):
  // "Me 7@0.000" is seven chunks of the user's speech begun at 0 s.
  std::vector<std::string> lines() const {
    std::vector<std::tuple<double, double, std::string>> all;
    for (const Side* side : {&me, &others})
      for (const auto& s : side->segments)
        all.emplace_back(s.startTime, s.endTime,
                         side->name + " " + std::to_string(s.samples.size() / kChunk) + "@" + formatFixed(s.startTime, 3));
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
      return std::get<0>(a) != std::get<0>(b) ? std::get<0>(a) < std::get<0>(b) : std::get<1>(a) < std::get<1>(b);
    });
    std::vector<std::string> out;
    for (const auto& line : all) out.push_back(std::get<2>(line));
    return out;
  }
};

// The user speaks (1.8 s), the others (7.9-22 s), the user (24.1 s), the
// others briefly (32.3 s, 2.5 s), the user again (39.6 s): five segments,
// each of one turn, stamped when its speech began, each out as soon as the
// other side begins.
TEST(MeetingTurnsTest, ShortTurnsAlternatingWithinSecondsAreASegmentEach) {
  testing::LogCapture logs;
  Meeting m;
  m.me.speech = {{0, 7}, {94, 100}, {155, 161}};
  m.others.speech = {{31, 86}, {126, 136}};
  m.run(175);
  EXPECT_EQ(m.lines(), (std::vector<std::string>{"Me 7@0.000", "Others 55@7.936", "Me 6@24.064", "Others 10@32.256",
                                                 "Me 6@39.680"}));
  // Cut where the other side began, not at a pause 10 s later.
  ASSERT_EQ(m.me.segments.size(), 3u);
  ASSERT_EQ(m.others.segments.size(), 2u);
  EXPECT_DOUBLE_EQ(m.me.segments[0].endTime, 31 * 0.256);
  EXPECT_DOUBLE_EQ(m.others.segments[0].endTime, 94 * 0.256);
  EXPECT_DOUBLE_EQ(m.me.segments[1].endTime, 126 * 0.256);
  EXPECT_DOUBLE_EQ(m.others.segments[1].endTime, 155 * 0.256);
  EXPECT_TRUE(logs.contains("[VAD] Segmenter turn change at 1.8s"));
}

// However the turns fall (interruptions, both talking at once, a word
// thrown in) and whichever side's speech reaches its segmenter late, every
// sample a side said is in exactly one of its segments, in order, and the
// cuts fall at the same samples as without the delay.
TEST(MeetingTurnsTest, NoSampleIsLostOrDoubledWhereverTheTurnsChange) {
  struct Case {
    const char* name;
    std::vector<Interval> me, others;
    std::vector<size_t> meChunks, othersChunks;
  };
  const std::vector<Case> cases = {
      {"the timeline of alternating turns", {{0, 7}, {94, 100}, {155, 161}}, {{31, 86}, {126, 136}}, {7, 6, 6},
       {55, 10}},
      // The user goes on for 5 chunks after the others begin: those go out
      // on their own when the user begins anew.
      {"interruptions", {{0, 20}, {40, 70}}, {{15, 45}, {60, 90}}, {15, 5, 20, 10}, {25, 5, 30}},
      {"a word thrown into a long turn", {{0, 90}}, {{30, 31}, {60, 62}}, {30, 30, 30}, {3}},
      {"turns back to back", {{0, 10}, {20, 30}, {40, 50}}, {{10, 20}, {30, 40}, {50, 60}}, {10, 10, 10},
       {10, 10, 10}},
  };
  for (const auto& c : cases) {
    for (const auto& [meLag, othersLag] : {std::pair{0, 0}, std::pair{3, 0}, std::pair{0, 3}}) {
      SCOPED_TRACE(std::string(c.name) + ", lag " + std::to_string(meLag) + "/" + std::to_string(othersLag));
      Meeting m;
      m.me.speech = c.me;
      m.others.speech = c.others;
      m.me.lag = meLag;
      m.others.lag = othersLag;
      m.run(c.me.back().to + c.others.back().to + 20);
      EXPECT_EQ(m.me.joined(), m.me.said);
      EXPECT_EQ(m.others.joined(), m.others.said);
      auto chunks = [](std::vector<size_t> counts) {
        for (auto& n : counts) n *= kChunk;
        return counts;
      };
      EXPECT_EQ(m.me.sizes(), chunks(c.meChunks));
      EXPECT_EQ(m.others.sizes(), chunks(c.othersChunks));
    }
  }
}

// The others hold forth for a minute while the user listens: their speech
// is cut at its pauses and caps as before (a natural break after 25 s, the
// 30 s cap with its 2 s overlap), and the rest goes out when the user
// speaks, not 10 s later.
TEST(MeetingTurnsTest, ALongMonologueIsStillCutAtItsPauses) {
  testing::LogCapture logs;
  Meeting m;
  m.others.speech = {{0, 103}, {108, 240}};  // a pause of 1.3 s after 26.4 s
  m.me.speech = {{250, 258}};
  m.run(270);
  const size_t overlap = 32000;
  ASSERT_EQ(m.others.sizes(), (std::vector<size_t>{103 * kChunk, 118 * kChunk, overlap + 14 * kChunk}));
  const auto& said = m.others.said;
  auto part = [&](size_t from, size_t to) {
    return std::vector<float>(said.begin() + static_cast<std::ptrdiff_t>(from),
                              said.begin() + static_cast<std::ptrdiff_t>(to));
  };
  EXPECT_EQ(m.others.segments[0].samples, part(0, 103 * kChunk));
  EXPECT_EQ(m.others.segments[1].samples, part(103 * kChunk, 221 * kChunk));
  EXPECT_EQ(m.others.segments[2].samples, part(221 * kChunk - overlap, said.size()));
  EXPECT_TRUE(logs.contains("Segmenter Rule A: natural break at 26.4s"));
  EXPECT_TRUE(logs.contains("Segmenter Rule C: hard cap at 30.2s"));
  EXPECT_DOUBLE_EQ(m.others.segments[2].endTime, 250 * 0.256);
  EXPECT_EQ(m.me.sizes(), std::vector<size_t>{8 * kChunk});
}

// A hard cap leaves only its overlap when the other side begins: that part
// is in the last segment already, so nothing goes out, and the side's next
// turn is dated when it began, after the other's. A turn shorter than the
// engine takes is made up with silence, also when the cut waits for the
// side's stream to reach the other's start.
TEST(MeetingTurnsTest, ACutLeavesNoOverlapBehindAndPadsAShortTurn) {
  Meeting m;
  m.others.speech = {{0, 118}, {130, 134}};  // the cap at 30.2 s leaves 2 s carried over
  m.me.speech = {{120, 124}};
  m.run(140);
  ASSERT_EQ(m.others.sizes(), (std::vector<size_t>{118 * kChunk, 4 * kChunk}));
  EXPECT_DOUBLE_EQ(m.others.segments[1].startTime, 130 * 0.256);
  EXPECT_EQ(m.others.joined(), m.others.said);
  EXPECT_EQ(m.lines().back(), "Others 4@33.280");

  testing::VirtualTimeExecutor executor;
  SpeechSegmenter side(executor);
  side.reset();
  const std::vector<float> word(1000, 0.5f);
  side.process(word, true);
  EXPECT_TRUE(side.endTurnBefore(executor.monotonicNow() + 500ms).empty()) << "cut before the side was heard there";
  executor.advance(1s);
  auto cut = side.process({}, true);
  ASSERT_EQ(cut.size(), 1u);
  ASSERT_EQ(cut[0].samples.size(), kChunk);
  EXPECT_TRUE(std::equal(word.begin(), word.end(), cut[0].samples.begin()));
  EXPECT_TRUE(std::all_of(cut[0].samples.begin() + 1000, cut[0].samples.end(), [](float v) { return v == 0.0f; }));
  EXPECT_DOUBLE_EQ(cut[0].duration, 0.256);
}

}  // namespace
}  // namespace voxlet
