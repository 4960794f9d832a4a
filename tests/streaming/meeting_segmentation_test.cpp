// Meeting mode of the streaming service: rule-based segments, speaker votes
// from the continuous tracker, and times of a meeting begun mid-session.

#include <gtest/gtest.h>

#include "streaming/streaming_transcription_service.h"
#include "support/log_capture.h"
#include "support/scripted_speaker_embedder.h"
#include "support/scripted_vad_detector.h"
#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {

constexpr size_t kChunk = 4096;  // 0.256 s
constexpr auto kChunkTime = 256ms;

struct EchoTranscriber : SegmentTranscriber {
  std::deque<std::string> answers;
  bool shouldUseAPI() override { return false; }
  Task<Result<std::string>> transcribeLocal(std::vector<float>) override {
    std::string answer = answers.empty() ? "words" : answers.front();
    if (!answers.empty()) answers.pop_front();
    co_return answer;
  }
  Task<Result<std::string>> transcribeAPI(std::vector<float> samples, double) override {
    auto awaited = co_await transcribeLocal(std::move(samples));
    co_return awaited;
  }
  Task<Comparison> transcribeComparison(std::vector<float>) override { co_return Comparison{std::nullopt, 0.0}; }
};

struct Reported {
  int index;
  std::string text;
  int64_t startMs, endMs;
  int speaker;
  std::optional<std::vector<SpeakerTimelineEntry>> timeline;
};

struct MeetingFixture {
  testing::VirtualTimeExecutor main;
  std::shared_ptr<testing::VadScript> script = std::make_shared<testing::VadScript>();
  EchoTranscriber transcriber;
  testing::ScriptedSpeakerEmbedder embedder;
  std::vector<bool> savedAsMeeting;
  std::vector<size_t> savedSamples;
  std::vector<Reported> reported;
  std::vector<int> queued;
  StreamingTranscriptionService service{
      main, VADConfiguration{0.75}, 2.0,
      StreamingServices{testing::scriptedDetectorFactory(script), &transcriber, [](const std::string& s) { return s; },
                        [this](std::vector<float> samples, WallTime, bool meeting, const Uuid&) {
                          savedAsMeeting.push_back(meeting);
                          savedSamples.push_back(samples.size());
                        },
                        &embedder, nullptr, &main}};
  MeetingFixture() {
    embedder.answers = {testing::axis(0)};
    EXPECT_TRUE(testing::runTask(main, service.initialize()).ok());
    service.onSegmentQueued = [this](int i) { queued.push_back(i); };
    service.onSegmentTranscribed = [this](int i, const std::string& t, int64_t s, int64_t e, int speaker,
                                          const std::optional<std::vector<SpeakerTimelineEntry>>& timeline) {
      reported.push_back({i, t, s, e, speaker, timeline});
    };
  }
  // Speech chunks open with a speech-start event, silent ones with its end.
  void chunks(int count, float probability) {
    script->add(count, probability, probability >= 0.5f ? VadEventKind::speechStart : VadEventKind::speechEnd);
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(testing::runTask(main, service.processAudio(std::vector<float>(kChunk, 0.1f))).ok());
      main.advance(kChunkTime);
    }
  }
  // One call carrying `steps` detector chunks, as a recorder that delivers
  // larger blocks hands them over.
  void block(std::vector<testing::ScriptedVadStep> steps) {
    for (const auto& step : steps) script->steps.push_back(step);
    ASSERT_TRUE(testing::runTask(main, service.processAudio(std::vector<float>(steps.size() * kChunk, 0.1f))).ok());
    main.advance(kChunkTime * static_cast<int>(steps.size()));
  }
  void end() {
    bool done = false;
    spawn(main, service.endSession(), [&](std::string) { done = true; });
    for (int i = 0; i < 200 && !done; ++i) main.advance(100ms);
    ASSERT_TRUE(done);
  }
  int64_t sessionMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(service.sessionStartDate().time_since_epoch()).count();
  }
};

TEST(MeetingSegmentationTest, TheVoteTakesTheMostFrequentSpeakerAndTiesGoToTheEarliest) {
  using Entry = ContinuousSpeakerTracker::SpeakerEntry;
  auto entries = [](std::vector<int> speakers) {
    std::vector<Entry> out;
    double t = 0;
    for (int s : speakers) out.push_back({t += 2, s, 2.0});
    return out;
  };
  struct Case {
    std::vector<int> speakers;
    int expected;
  };
  for (const auto& c : std::vector<Case>{{{0, 0, 1}, 0}, {{0, 1, 1, 0}, 0}, {{1, 0, 0, 1}, 1}, {{2, 1, 1}, 1},
                                         {{3}, 3}, {{}, -1}})
    EXPECT_EQ(StreamingTranscriptionService::voteSpeaker(entries(c.speakers)), c.expected) << ::testing::PrintToString(c.speakers);
}

TEST(MeetingSegmentationTest, ASegmentCarriesItsSpeakerAndTheTimelineOfItsSpan) {
  MeetingFixture f;
  testing::runTask(f.main, f.service.enableMeetingSegmentation());
  testing::runTask(f.main, f.service.startSession());
  f.embedder.answers = {testing::axis(0), testing::axis(0), testing::axis(1), testing::axis(1), testing::axis(1),
                        testing::axis(0)};
  f.chunks(48, 1.0f);  // 12.3 s of speech: six checks
  f.chunks(45, 0.0f);  // a pause over 10 s closes the segment (rule B)
  ASSERT_EQ(f.reported.size(), 1u);
  const Reported& r = f.reported[0];
  EXPECT_EQ(r.index, -1);  // cut during the recording: no number, no queued call
  EXPECT_TRUE(f.queued.empty());
  ASSERT_TRUE(r.timeline.has_value());
  ASSERT_EQ(r.timeline->size(), 6u);
  // 0, 0, 1 (opened at its second embedding, the first was provisional), 1, 1, 0.
  std::vector<int> speakers;
  for (const auto& e : *r.timeline) speakers.push_back(e.speakerIndex);
  EXPECT_EQ(speakers, (std::vector<int>{0, 0, 0, 1, 1, 0}));
  EXPECT_EQ(r.speaker, 0);
  EXPECT_EQ(r.timeline->front().durationMs, 2048);
  EXPECT_EQ(r.timeline->front().timestampMs, f.sessionMs() + 1792);
  EXPECT_EQ(r.startMs, f.sessionMs());
  EXPECT_EQ(f.service.transcribedSegments().front().speakerIndex, 0);
  EXPECT_EQ(f.savedAsMeeting, std::vector<bool>{true});
  // Speech after the pause, too short for a check, is flushed at the end with
  // the next index, and the last second enters the timeline first.
  f.chunks(5, 1.0f);
  f.end();
  ASSERT_EQ(f.reported.size(), 2u);
  EXPECT_EQ(f.reported[1].index, 0);
  EXPECT_EQ(f.queued, std::vector<int>{0});
  ASSERT_TRUE(f.reported[1].timeline.has_value());
  EXPECT_EQ(f.reported[1].timeline->size(), 1u);
  EXPECT_EQ(f.service.timestampedSegments().size(), 2u);
}

TEST(MeetingSegmentationTest, AMeetingSwitchedOnMidSessionReportsRealTimes) {
  MeetingFixture f;
  testing::runTask(f.main, f.service.startSession());
  f.main.advance(30s);
  testing::runTask(f.main, f.service.enableMeetingSegmentation());
  f.chunks(16, 1.0f);  // 4.1 s: two checks, at 2.048 s and 4.096 s of speech
  f.end();
  ASSERT_EQ(f.reported.size(), 1u);
  const Reported& r = f.reported[0];
  EXPECT_EQ(r.startMs, f.sessionMs() + 30'000);
  EXPECT_EQ(r.endMs, f.sessionMs() + 30'000 + 4096);
  ASSERT_TRUE(r.timeline.has_value());
  ASSERT_EQ(r.timeline->size(), 2u);
  EXPECT_EQ((*r.timeline)[0].timestampMs, f.sessionMs() + 30'000 + 2048 - 256);
  EXPECT_EQ(r.speaker, 0);
  EXPECT_EQ(f.service.timestampedSegments().front().startMs, f.sessionMs() + 30'000);
}

TEST(MeetingSegmentationTest, SwitchesAreIdempotentAndAContextEventQueuesNothing) {
  testing::LogCapture logs;
  MeetingFixture f;
  testing::runTask(f.main, f.service.startSession());
  testing::runTask(f.main, f.service.disableMeetingSegmentation());
  EXPECT_FALSE(logs.contains("Meeting segmentation disabled"));
  testing::runTask(f.main, f.service.enableMeetingSegmentation());
  testing::runTask(f.main, f.service.enableMeetingSegmentation());
  const auto lines = logs.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("Meeting segmentation enabled") != std::string::npos; }),
            1);
  EXPECT_TRUE(f.service.vadProcessor().emissionDisabled);
  f.chunks(4, 1.0f);
  testing::runTask(f.main, f.service.forceEmitForContextEvent());
  EXPECT_TRUE(f.queued.empty());
  testing::runTask(f.main, f.service.disableMeetingSegmentation());
  EXPECT_TRUE(logs.contains("[VAD] Meeting segmentation disabled"));
  EXPECT_FALSE(f.service.vadProcessor().emissionDisabled);
  // Without the tracker a segment gets no speaker and no timeline.
  f.end();
  for (const auto& r : f.reported) {
    EXPECT_EQ(r.speaker, -1);
    EXPECT_FALSE(r.timeline.has_value());
  }
}

// The user spoke, paused, and meeting mode came on before the next chunk:
// that speech was collected by the voice-activity processor alone, and goes
// to the segmenter whole with the first chunk of the meeting.
TEST(MeetingSegmentationTest, SpeechFromBeforeTheSwitchBecomesASegment) {
  MeetingFixture f;
  f.service.transcriptionChunkDuration = 15.0;
  f.service.applyChunkDuration();
  testing::runTask(f.main, f.service.startSession());
  f.transcriber.answers = {"before the switch", "after the switch"};
  f.chunks(12, 1.0f);  // 3.07 s
  f.chunks(4, 0.0f);   // speech ended; too little for a solo segment
  ASSERT_TRUE(f.reported.empty());
  const auto switchedAt = f.main.now();
  testing::runTask(f.main, f.service.enableMeetingSegmentation());
  f.chunks(45, 0.0f);  // a pause over 10 s closes it
  ASSERT_EQ(f.reported.size(), 1u);
  EXPECT_EQ(f.reported[0].text, "before the switch");
  EXPECT_EQ(f.savedSamples, std::vector<size_t>{12 * kChunk});
  // Dated before the switch, so it sorts ahead of what others said after it.
  EXPECT_LT(f.reported[0].startMs,
            std::chrono::duration_cast<std::chrono::milliseconds>(switchedAt.time_since_epoch()).count());
  f.chunks(8, 1.0f);
  f.end();
  ASSERT_EQ(f.reported.size(), 2u);
  EXPECT_EQ(f.reported[1].text, "after the switch");
  EXPECT_EQ(f.savedSamples, (std::vector<size_t>{12 * kChunk, 8 * kChunk}));
}

// Every sample up to the end of speech stays in the segment: the speech
// that comes in the same call as the end of speech, and the speech drained
// at the stop.
TEST(MeetingSegmentationTest, TheEndOfAnUtteranceIsKept) {
  using Step = testing::ScriptedVadStep;
  MeetingFixture f;
  testing::runTask(f.main, f.service.enableMeetingSegmentation());
  testing::runTask(f.main, f.service.startSession());
  f.chunks(10, 1.0f);
  // The last two loud chunks arrive with the end of speech.
  f.block({Step{1.0f, std::nullopt, false}, Step{1.0f, std::nullopt, false},
           Step{0.0f, VadEventKind::speechEnd, false}});
  f.chunks(45, 0.0f);
  ASSERT_EQ(f.reported.size(), 1u);
  EXPECT_EQ(f.savedSamples, std::vector<size_t>{12 * kChunk});

  // A short last word, said just before the stop, is a segment too.
  f.chunks(2, 1.0f);
  f.end();
  ASSERT_EQ(f.reported.size(), 2u);
  EXPECT_EQ(f.savedSamples, (std::vector<size_t>{12 * kChunk, 2 * kChunk}));
}

// The user speaks before the meeting switches itself on, the others talk,
// and the user speaks twice more: three segments of the user's, each of
// exactly its own speech, in the order they were said. The first goes out
// when the meeting comes on, not with the next speech.
TEST(MeetingSegmentationTest, EachUtteranceAroundTheSwitchIsItsOwnSegmentInTimeOrder) {
  MeetingFixture f;
  f.service.transcriptionChunkDuration = 15.0;
  f.service.applyChunkDuration();
  testing::runTask(f.main, f.service.startSession());
  f.transcriber.answers = {"before the switch", "after the others", "the last words"};
  f.chunks(12, 1.0f);  // 3.07 s
  f.chunks(30, 0.0f);  // the others talk; the meeting comes on meanwhile
  testing::runTask(f.main, f.service.enableMeetingSegmentation());
  f.main.runUntilIdle();
  ASSERT_EQ(f.reported.size(), 1u) << "the speech from before the switch waits for the next";
  EXPECT_EQ(f.reported[0].text, "before the switch");
  f.chunks(20, 0.0f);  // the others' last 5 s
  f.chunks(8, 1.0f);
  f.chunks(45, 0.0f);  // a pause over 10 s closes it
  f.chunks(6, 1.0f);
  f.end();
  ASSERT_EQ(f.reported.size(), 3u);
  EXPECT_EQ(f.savedSamples, (std::vector<size_t>{12 * kChunk, 8 * kChunk, 6 * kChunk}));
  EXPECT_NEAR(f.reported[0].startMs, f.sessionMs(), 1);
  EXPECT_NEAR(f.reported[1].startMs, f.sessionMs() + (12 + 30 + 20) * 256, 1);
  EXPECT_NEAR(f.reported[2].startMs, f.sessionMs() + (12 + 30 + 20 + 8 + 45) * 256, 1);
  const auto segments = f.service.timestampedSegments();
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].text, "before the switch");
  EXPECT_EQ(segments[1].text, "after the others");
  EXPECT_EQ(segments[2].text, "the last words");
}

// The others are still talking when the meeting comes on: their segment
// starts when they began, not at the switch.
TEST(MeetingSegmentationTest, SpeechGoingOnAtTheSwitchKeepsTheTimeItBegan) {
  MeetingFixture f;
  f.service.transcriptionChunkDuration = 15.0;
  f.service.applyChunkDuration();
  testing::runTask(f.main, f.service.startSession());
  f.chunks(4, 0.0f);
  f.chunks(40, 1.0f);  // 10.2 s of talk
  testing::runTask(f.main, f.service.enableMeetingSegmentation());
  f.main.runUntilIdle();
  EXPECT_TRUE(f.reported.empty()) << "an utterance cut at the switch";
  f.script->add(30, 1.0f);  // the same utterance goes on
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(testing::runTask(f.main, f.service.processAudio(std::vector<float>(kChunk, 0.1f))).ok());
    f.main.advance(kChunkTime);
  }
  f.chunks(45, 0.0f);
  ASSERT_EQ(f.reported.size(), 1u);
  EXPECT_NEAR(f.reported[0].startMs, f.sessionMs() + 4 * 256, 1);
  EXPECT_EQ(f.savedSamples, std::vector<size_t>{70 * kChunk});
}

}  // namespace
}  // namespace voxlet
