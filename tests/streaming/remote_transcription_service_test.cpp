// Remote transcription sessions on virtual time with a scripted transcriber:
// the device queue, the batch rules, stops that wait, idle sessions, the
// buffer cap, the debug files in a temporary Documents folder, and the chunk
// decoders (with a bounded fuzz loop over them).

#include "streaming/remote_transcription_service.h"

#include "platform/files.h"
#include "platform/log_level.h"

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "audio/wav_writer.h"
#include "streaming/remote_audio_decoding.h"
#include "support/fake_desktop.h"
#include "text/clipboard_turn.h"
#include "text/voxlet_paste_metadata.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {

using testing::LogCapture;
using testing::VirtualTimeExecutor;

constexpr size_t kRate = 16000;

std::vector<float> seconds(double s, float value = 0.25f) {
  return std::vector<float>(static_cast<size_t>(std::llround(s * kRate)), value);
}

// Answers each batch with the next scripted text, at once or when the test
// finishes it.
struct ScriptedTranscriber final : RemoteBatchTranscriber {
  Task<Result<std::string>> transcribe(std::vector<float> samples) override {
    batches.push_back(samples.size());
    nonFinite += countNonFinite(samples);
    if (!manual) {
      Result<std::string> next = answers.empty() ? Result<std::string>(std::string("text")) : answers.front();
      if (!answers.empty()) answers.pop_front();
      co_return next;
    }
    Completion<Result<std::string>> done;
    waiting.push_back(done);
    Result<std::string> result = co_await done;
    co_return result;
  }
  void finish(Result<std::string> result) {
    ASSERT_FALSE(waiting.empty());
    Completion<Result<std::string>> done = waiting.front();
    waiting.pop_front();
    done.resolve(std::move(result));
  }

  bool manual = false;
  std::deque<Result<std::string>> answers;
  std::deque<Completion<Result<std::string>>> waiting;
  std::vector<size_t> batches;
  size_t nonFinite = 0;  // samples the engine would have been given that are no numbers
};

struct Report {
  std::string device, text;
  bool isFinal;
  std::optional<std::string> error = std::nullopt;
  bool operator==(const Report&) const = default;
};
using Position = std::pair<std::string, int>;

class RemoteTranscriptionTest : public ::testing::Test {
 protected:
  RemoteTranscriptionTest() {
    RemoteTranscriptionDependencies deps;
    deps.main = &exec;
    deps.transcriber = &transcriber;
    deps.chunkSeconds = [this] { return chunkSeconds; };
    deps.pasteboard = &pasteboard;
    deps.documentsDirectory = documents.path();
    service = std::make_unique<RemoteTranscriptionService>(std::move(deps));
    service->setOnTranscriptionResult([this](const std::string& device, const std::string& text, bool isFinal,
                                             const std::optional<std::string>& error) {
      reports.push_back({device, text, isFinal, error});
      return delivery;
    });
    service->setOnQueueStatusChanged([this](const std::string& device, int position) {
      positions.emplace_back(device, position);
    });
    service->setOnSessionRefused([this](const std::string& device, const std::string& reason) {
      refusals.emplace_back(device, reason);
    });
  }
  ~RemoteTranscriptionTest() override { exec.runUntilIdle(); }

  void stop(const std::string& device) { testing::runTask(exec, service->stopSession(device)); }
  void speechEnd(const std::string& device) { testing::runTask(exec, service->speechEnded(device)); }
  // Runs `task` with time moving on, for batches that are tried again.
  void settle(Task<void> task) {
    bool done = false;
    spawn(exec, std::move(task), [&] { done = true; });
    exec.advance(std::chrono::seconds(10));
    ASSERT_TRUE(done);
  }
  std::optional<std::string> active() const { return service->currentDeviceId.get(); }

  VirtualTimeExecutor exec;
  testing::TempDir documents;
  testing::FakePasteboard pasteboard;
  ScriptedTranscriber transcriber;
  double chunkSeconds = 15.0;
  std::unique_ptr<RemoteTranscriptionService> service;
  std::vector<Report> reports;
  std::vector<Position> positions;
  std::vector<std::pair<std::string, std::string>> refusals;
  RemoteTranscriptionSessions::ResultDelivery delivery = RemoteTranscriptionSessions::ResultDelivery::sent;
};

TEST_F(RemoteTranscriptionTest, DevicesWaitTheirTurnAndLearnTheirPlace) {
  service->startSession("A");
  service->startSession("B");
  service->startSession("C");
  service->startSession("A");  // already served
  service->startSession("B");  // already waiting
  EXPECT_EQ(active(), "A");
  EXPECT_EQ(positions, (std::vector<Position>{{"B", 1}, {"C", 2}}));
  EXPECT_EQ(service->queueCount.get(), 2);

  positions.clear();
  stop("A");
  EXPECT_EQ(reports, (std::vector<Report>{{"A", "", true}}));
  EXPECT_EQ(active(), "B");
  EXPECT_EQ(positions, (std::vector<Position>{{"C", 1}}));

  service->startSession("D");
  service->startSession("E");
  positions.clear();
  reports.clear();
  stop("D");  // a waiting device leaves silently; the ones behind move up
  stop("nobody");
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(positions, (std::vector<Position>{{"C", 1}, {"E", 2}}));
  EXPECT_EQ(active(), "B");
  EXPECT_EQ(service->queueCount.get(), 2);
  EXPECT_TRUE(service->isProcessing.get());
}

// Whoever stands behind the relay cannot grow the queue (and the position
// messages every move sends) without end: past the cap a device is refused
// and told so, the served device keeps its audio, and a freed place can be
// taken again.
TEST_F(RemoteTranscriptionTest, AFullQueueRefusesFurtherDevicesAndKeepsTheServedOne) {
  constexpr size_t kCap = RemoteTranscriptionService::kMaxWaitingDevices;
  service->startSession("served");
  service->receiveAudio("served", std::vector<float>(16000, 0.1f));
  for (size_t i = 0; i < kCap + 50; ++i) service->startSession("device-" + std::to_string(i));
  EXPECT_EQ(service->queueCount.get(), static_cast<int>(kCap));
  EXPECT_EQ(positions.size(), kCap);
  ASSERT_EQ(refusals.size(), 50u);
  EXPECT_EQ(refusals.front(), (std::pair<std::string, std::string>{"device-" + std::to_string(kCap),
                                                                    RemoteTranscriptionService::kQueueFullReason}));
  EXPECT_EQ(active(), "served");

  refusals.clear();
  service->startSession("device-0");  // already waiting: neither queued twice nor refused
  EXPECT_TRUE(refusals.empty());
  stop("device-0");                   // leaves the queue
  service->startSession("late");
  EXPECT_TRUE(refusals.empty());
  EXPECT_EQ(positions.back(), (Position{"late", static_cast<int>(kCap)}));

  transcriber.answers = {Result<std::string>(std::string("kept"))};
  stop("served");
  EXPECT_EQ(reports, (std::vector<Report>{{"served", "kept", true}}));
  EXPECT_EQ(active(), "device-1");
}

// Standard output and the log reach the journal: the device's dictation is
// shown there only with debug logging on (the log says its length instead),
// while the private debug file always has it.
TEST_F(RemoteTranscriptionTest, DictationReachesStandardOutputAndTheLogOnlyWithDebugLogging) {
  const LogLevel before = minimumLogLevel();
  for (const LogLevel level : {LogLevel::INFO, LogLevel::DEBUG}) {
    setMinimumLogLevel(level);
    const std::string secret = level == LogLevel::INFO ? "quiet words" : "spoken aloud";
    transcriber.answers = {Result<std::string>(secret)};
    LogCapture logs;
    ::testing::internal::CaptureStdout();
    service->startSession("phone");
    service->receiveAudio("phone", std::vector<float>(16000, 0.1f));
    stop("phone");
    exec.runUntilIdle();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.find(secret) != std::string::npos, level == LogLevel::DEBUG) << printed;
    EXPECT_EQ(logs.contains(secret), level == LogLevel::DEBUG);
    EXPECT_TRUE(logs.contains(level == LogLevel::DEBUG ? "Sent result (final: yes): 'spoken aloud'"
                                                       : "Sent result (final: yes): (11 characters)"));
    const Result<std::string> file = readFile(RemoteTranscriptionService::debugLogPath(documents.path()));
    ASSERT_TRUE(file.ok());
    EXPECT_NE(file.value().find(secret), std::string::npos);
  }
  setMinimumLogLevel(before);
}

// The session's text goes on the clipboard only when there is some (never
// nothing over the user's content), and a write that did not take is told.
TEST_F(RemoteTranscriptionTest, TheClipboardGetsOnlyTextAndAWriteThatDidNotTakeIsTold) {
  ASSERT_EQ(pasteboard.setString("the user's clipboard"), PasteboardWrite::took);
  chunkSeconds = 1.0;
  service->startSession("A");
  const auto batch = [&](const std::string& heard) {
    service->receiveAudio("A", seconds(1));
    transcriber.answers = {Result<std::string>(heard)};
    speechEnd("A");
    exec.runUntilIdle();
  };
  batch(" \n ");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(pasteboard.string(), "the user's clipboard");

  LogCapture logs;
  pasteboard.dropWrites();
  batch("words");
  EXPECT_EQ(reports.back(), (Report{"A", "words", false}));
  EXPECT_EQ(pasteboard.string(), "the user's clipboard");
  EXPECT_TRUE(logs.containsAt(LogLevel::ERROR, "Could not copy the session's text to the clipboard"));
}

// The batch a stop transcribes goes on the clipboard like every batch before
// it, although the stop has ended the session by the time the copy runs.
TEST_F(RemoteTranscriptionTest, AStopCopiesItsFinalBatch) {
  struct Case {
    const char* name;
    bool earlierBatch, othersWait, writeTakes;
    std::string reported, clipboard;
  };
  const Case cases[] = {
      {"only the final batch", false, false, true, "last words", "last words"},
      {"after an earlier batch", true, false, true, "first words last words", "first words last words"},
      {"with the next device served at once", true, true, true, "first words last words", "first words last words"},
      {"a write that does not take is told", false, false, false, "last words", "the user's clipboard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(pasteboard.setString("the user's clipboard"), PasteboardWrite::took);
    if (!c.writeTakes) pasteboard.dropWrites();
    service->startSession("phone");
    if (c.othersWait) service->startSession("tablet");
    if (c.earlierBatch) {
      service->receiveAudio("phone", seconds(15));
      transcriber.answers = {Result<std::string>(std::string("first words"))};
      speechEnd("phone");
      exec.runUntilIdle();
    }
    service->receiveAudio("phone", seconds(2));
    transcriber.answers = {Result<std::string>(std::string("last words"))};
    LogCapture logs;
    stop("phone");
    exec.runUntilIdle();
    EXPECT_EQ(reports.back(), (Report{"phone", c.reported, true}));
    EXPECT_EQ(pasteboard.string(), c.clipboard);
    EXPECT_EQ(logs.containsAt(LogLevel::ERROR, "Could not copy the session's text to the clipboard"), !c.writeTakes);
    EXPECT_EQ(active(), c.othersWait ? std::optional<std::string>("tablet") : std::nullopt);
    if (c.othersWait) stop("tablet");
    pasteboard.dropWrites(false);
  }
}

// The session's text takes the clipboard's turn as a dictation does: while a
// dictation's paste still waits for its target to read, the copy waits too,
// and it goes on with our paste record, so a recording's clipboard watcher
// takes it for ours, not for something the user copied.
TEST_F(RemoteTranscriptionTest, TheSessionsTextTakesTheClipboardsTurnWithOurRecord) {
  ClipboardTurn turn(exec);
  RemoteTranscriptionDependencies deps;
  deps.main = &exec;
  deps.transcriber = &transcriber;
  deps.pasteboard = &pasteboard;
  deps.clipboardTurn = &turn;
  RemoteTranscriptionService withTurn(std::move(deps));
  ASSERT_EQ(pasteboard.setString("the user's clipboard"), PasteboardWrite::took);
  ASSERT_TRUE(testing::runTask(exec, turn.take(std::chrono::seconds(1))));  // a dictation's paste

  withTurn.startSession("phone");
  withTurn.receiveAudio("phone", seconds(2));
  transcriber.answers = {Result<std::string>(std::string("from the phone"))};
  testing::runTask(exec, withTurn.stopSession("phone"));
  exec.runUntilIdle();
  EXPECT_EQ(pasteboard.string(), "the user's clipboard");

  turn.end();
  exec.runUntilIdle();
  EXPECT_EQ(pasteboard.string(), "from the phone");
  const auto items = pasteboard.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].hasType(VoxletPasteMetadata::pasteboardType()));
  EXPECT_TRUE(turn.isOurText(pasteboard.changeCount(), items));
  EXPECT_FALSE(turn.isUserCopy(pasteboard.changeCount(), items));
  EXPECT_FALSE(turn.isTaken());

  // A turn that does not come in time leaves the clipboard alone, and says so.
  ASSERT_TRUE(testing::runTask(exec, turn.take(std::chrono::seconds(1))));
  LogCapture logs;
  withTurn.startSession("phone");
  withTurn.receiveAudio("phone", seconds(2));
  transcriber.answers = {Result<std::string>(std::string("later words"))};
  testing::runTask(exec, withTurn.stopSession("phone"));
  exec.advance(RemoteTranscriptionService::kClipboardTurnWait);
  EXPECT_EQ(pasteboard.string(), "from the phone");
  EXPECT_TRUE(logs.containsAt(LogLevel::WARN, "the session's text was not put on the clipboard"));
  turn.end();
}

// Float samples that are no numbers are refused where chunks are decoded,
// and at the session too, so the engine never gets them (it made minutes of
// "W0 w0 w0" from a few seconds of them).
TEST_F(RemoteTranscriptionTest, NonFiniteSamplesNeverReachTheEngine) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  LogCapture logs;
  for (float bad : {nan, -nan, inf, -inf}) {
    SCOPED_TRACE(bad);
    std::string raw;
    for (float f : {0.1f, bad, -0.2f, 0.3f}) {
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      for (int i = 0; i < 4; ++i) raw.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
    }
    for (int64_t rate : {16000, 48000, 8000}) EXPECT_TRUE(decodePCMAudio(raw, rate, "float32").empty()) << rate;
    EXPECT_EQ(decodePCMAudio(raw, 16000, "int16").size(), 8u);  // as 16-bit integers every pattern is a number
    const std::string wavFile = "RIFF" + std::string("\x34\0\0\0", 4) + "WAVEfmt " + std::string("\x10\0\0\0", 4) +
                                std::string("\x03\0\x01\0\x80\x3e\0\0\0\xfa\0\0\x04\0\x20\0", 16) + "data" +
                                std::string("\x10\0\0\0", 4) + raw;
    EXPECT_FALSE(decodeWAVAudio(wavFile));
  }
  EXPECT_TRUE(logs.containsAt(LogLevel::WARN, "Dropping remote audio chunk: 1 of 4 samples are not finite numbers"));

  service->startSession("A");
  std::vector<float> chunk = seconds(1);
  chunk[100] = nan;
  service->receiveAudio("A", chunk);
  chunk[100] = inf;
  service->receiveAudio("A", chunk);
  service->receiveAudio("A", seconds(1));
  stop("A");
  EXPECT_EQ(transcriber.batches, (std::vector<size_t>{kRate}));
  EXPECT_EQ(transcriber.nonFinite, 0u);
  EXPECT_TRUE(logs.containsAt(LogLevel::WARN, "1 samples are not finite numbers"));
}

TEST_F(RemoteTranscriptionTest, ASpeechEndTranscribesOnceTheChunkDurationIsReached) {
  service->startSession("A");
  service->receiveAudio("B", seconds(20));  // not served: dropped
  service->receiveAudio("A", seconds(14.9));
  speechEnd("A");
  EXPECT_TRUE(transcriber.batches.empty());

  service->receiveAudio("A", seconds(0.1));
  transcriber.answers = {Result<std::string>(std::string("  hello world \n"))};
  speechEnd("A");
  EXPECT_EQ(transcriber.batches, (std::vector<size_t>{15 * kRate}));
  EXPECT_EQ(reports, (std::vector<Report>{{"A", "hello world", false}}));
  exec.runUntilIdle();
  EXPECT_EQ(pasteboard.string(), "hello world");

  // A batch whose text trims to nothing still reports the text so far.
  chunkSeconds = 30.0;
  service->receiveAudio("A", seconds(30));
  transcriber.answers = {Result<std::string>(std::string(" "))};
  speechEnd("A");
  EXPECT_EQ(reports.back(), (Report{"A", "hello world", false}));
}

TEST_F(RemoteTranscriptionTest, OneHundredEightySecondsForceABatchEvenDuringSpeech) {
  service->startSession("A");
  service->speechStarted("A");
  for (int i = 0; i < 179; ++i) service->receiveAudio("A", seconds(1));
  exec.runUntilIdle();
  EXPECT_TRUE(transcriber.batches.empty());
  service->receiveAudio("A", seconds(1));
  service->receiveAudio("A", seconds(1));  // before the batch ran: no second batch
  exec.runUntilIdle();
  EXPECT_EQ(transcriber.batches, (std::vector<size_t>{181 * kRate}));
  EXPECT_EQ(reports, (std::vector<Report>{{"A", "text", false}}));
}

TEST_F(RemoteTranscriptionTest, AStopReportsTheTextSoFarAsFinalEvenWhenItsBatchFails) {
  service->startSession("A");
  service->receiveAudio("A", seconds(15));
  const Result<std::string> offline(Error("offline"));
  transcriber.answers = {Result<std::string>(std::string("first")), offline, offline, offline};
  speechEnd("A");
  service->receiveAudio("A", seconds(2));
  LogCapture logs;
  settle(service->stopSession("A"));
  const std::string lost = std::string(RemoteTranscriptionService::kLostBatchPrefix) + "offline";
  EXPECT_EQ(reports, (std::vector<Report>{{"A", "first", false}, {"A", "first", true, lost}}));
  EXPECT_TRUE(logs.containsAt(LogLevel::ERROR, "[Transcription] Transcription error: offline"));

  // Without new audio a stop reports the text it has, with no transcription.
  service->startSession("B");
  service->receiveAudio("B", seconds(15));
  speechEnd("B");
  const size_t batches = transcriber.batches.size();
  stop("B");
  EXPECT_EQ(transcriber.batches.size(), batches);
  EXPECT_EQ(reports.back(), (Report{"B", "text", true}));
}

// A batch that fails (a cloud server's 500) is tried again; one that keeps
// failing leaves a gap that the final result owns up to in its error, beside
// the words that did come, instead of a final that looks whole.
TEST_F(RemoteTranscriptionTest, AFailedBatchIsTriedAgainAndALostOneIsToldInTheFinal) {
  const auto ok = [](const char* text) { return Result<std::string>(std::string(text)); };
  const Result<std::string> serverError(Error("The server answered 500"));
  const std::string lost = std::string(RemoteTranscriptionService::kLostBatchPrefix) + "The server answered 500";
  struct Case {
    const char* name;
    std::vector<Result<std::string>> answers;  // the first batch's attempts, then the final batch's
    size_t attempts;
    Report final;
  };
  const Case cases[] = {
      {"the retry takes", {serverError, ok("part 1."), ok("part 2.")}, 3, {"phone", "part 1. part 2.", true}},
      {"the first batch is lost", {serverError, serverError, serverError, ok("part 2.")}, 4,
       {"phone", "part 2.", true, lost}},
      {"the final batch is lost", {ok("part 1."), serverError, serverError, serverError}, 4,
       {"phone", "part 1.", true, lost}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    transcriber.batches.clear();
    transcriber.answers.assign(c.answers.begin(), c.answers.end());
    service->startSession("phone");
    service->receiveAudio("phone", seconds(15));
    settle(service->speechEnded("phone"));
    service->receiveAudio("phone", seconds(3));
    settle(service->stopSession("phone"));
    EXPECT_EQ(transcriber.batches.size(), c.attempts);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), c.final);
    for (const Report& report : reports) {
      if (!report.isFinal) {
        EXPECT_FALSE(report.error);
      }
    }
  }

  // The retries wait 1 s, then 2 s more.
  transcriber.batches.clear();
  transcriber.answers = {serverError, serverError, ok("late")};
  service->startSession("phone");
  service->receiveAudio("phone", seconds(15));
  spawn(exec, service->speechEnded("phone"));
  exec.runUntilIdle();
  EXPECT_EQ(transcriber.batches.size(), 1u);
  exec.advance(std::chrono::milliseconds(999));
  EXPECT_EQ(transcriber.batches.size(), 1u);
  exec.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(transcriber.batches.size(), 2u);
  exec.advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(transcriber.batches.size(), 2u);
  exec.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(transcriber.batches, (std::vector<size_t>{15 * kRate, 15 * kRate, 15 * kRate}));
  EXPECT_EQ(reports.back(), (Report{"phone", "late", false}));
}

// The device's link dropped before its final result reached it: the stop it
// sends again is answered with that result (nothing is transcribed again),
// until the device starts anew.
TEST_F(RemoteTranscriptionTest, ARepeatedStopIsAnsweredWithTheFinalAlreadyMade) {
  service->startSession("phone");
  service->startSession("tablet");
  service->receiveAudio("phone", seconds(2));
  transcriber.answers = {Result<std::string>(std::string("Hello world"))};
  delivery = RemoteTranscriptionSessions::ResultDelivery::held;  // the link is down
  {
    LogCapture logs;
    stop("phone");
    EXPECT_TRUE(logs.contains("[Transcription] Result kept until the relay link is back (final: yes): "));
    EXPECT_FALSE(logs.contains("Sent result"));
  }
  ASSERT_EQ(reports, (std::vector<Report>{{"phone", "Hello world", true}}));
  EXPECT_EQ(active(), "tablet");

  const size_t batches = transcriber.batches.size();
  LogCapture logs;
  stop("phone");
  EXPECT_EQ(reports, (std::vector<Report>{{"phone", "Hello world", true}, {"phone", "Hello world", true}}));
  EXPECT_EQ(transcriber.batches.size(), batches);
  EXPECT_EQ(active(), "tablet");  // the device served now keeps its turn
  EXPECT_TRUE(logs.contains("[Transcription] Stop of phone repeated; its final result is sent again"));

  // A new session's stop is its own: waiting, it leaves the queue silently.
  reports.clear();
  service->startSession("phone");
  stop("phone");
  EXPECT_TRUE(reports.empty());
  stop("nobody");
  EXPECT_TRUE(reports.empty());
}

TEST_F(RemoteTranscriptionTest, BatchesRunInTurnAndAStopWaitsForThem) {
  transcriber.manual = true;
  service->startSession("A");
  service->startSession("B");
  service->receiveAudio("A", seconds(15));
  spawn(exec, service->speechEnded("A"));
  exec.runUntilIdle();
  ASSERT_EQ(transcriber.waiting.size(), 1u);

  // Another batch waits for the first instead of running beside it.
  service->receiveAudio("A", seconds(15));
  spawn(exec, service->speechEnded("A"));
  exec.runUntilIdle();
  EXPECT_EQ(transcriber.waiting.size(), 1u);

  bool firstStopDone = false, secondStopDone = false;
  spawn(exec, service->stopSession("A"), [&] { firstStopDone = true; });
  spawn(exec, service->stopSession("A"), [&] { secondStopDone = true; });  // overlapping
  exec.runUntilIdle();
  EXPECT_FALSE(firstStopDone);

  transcriber.finish(std::string("one"));
  exec.runUntilIdle();
  transcriber.finish(std::string("two"));
  exec.runUntilIdle();
  EXPECT_TRUE(transcriber.waiting.empty());  // the second batch took all the audio
  EXPECT_TRUE(firstStopDone);
  EXPECT_TRUE(secondStopDone);
  EXPECT_EQ(reports, (std::vector<Report>{{"A", "one", false}, {"A", "one two", false}, {"A", "one two", true}}));
  // The second stop did not end the session the first one promoted.
  EXPECT_EQ(active(), "B");
}

// The device dictates again while its last batch is still transcribed: the
// new dictation is kept and served after the stop, or, with others waiting,
// the device is told its place in the queue.
TEST_F(RemoteTranscriptionTest, AStartDuringItsOwnStopIsServedNextOrQueuedVisibly) {
  for (const bool othersWait : {false, true}) {
    SCOPED_TRACE(othersWait ? "others wait" : "nobody waits");
    reports.clear();
    positions.clear();
    transcriber.manual = true;
    service->startSession("A");
    if (othersWait) service->startSession("B");
    positions.clear();
    service->receiveAudio("A", seconds(2));
    bool stopped = false;
    spawn(exec, service->stopSession("A"), [&] { stopped = true; });
    exec.runUntilIdle();
    ASSERT_EQ(transcriber.waiting.size(), 1u);

    service->startSession("A");
    service->receiveAudio("A", seconds(3));
    transcriber.finish(std::string("first"));
    exec.runUntilIdle();
    ASSERT_TRUE(stopped);
    if (othersWait) {
      EXPECT_EQ(positions, (std::vector<Position>{{"A", 2}, {"A", 1}}));
      EXPECT_EQ(active(), "B");
      stop("B");
      EXPECT_EQ(active(), "A");
      continue;
    }
    EXPECT_EQ(active(), "A");
    spawn(exec, service->stopSession("A"));
    exec.runUntilIdle();
    ASSERT_EQ(transcriber.waiting.size(), 1u);
    EXPECT_EQ(transcriber.batches.back(), static_cast<size_t>(3 * kRate));
    transcriber.finish(std::string("second"));
    exec.runUntilIdle();
    EXPECT_EQ(reports, (std::vector<Report>{{"A", "first", true}, {"A", "second", true}}));
    EXPECT_FALSE(active().has_value());
  }
}

TEST_F(RemoteTranscriptionTest, ASilentDeviceLosesItsTurn) {
  service->startSession("A");
  service->startSession("B");
  exec.advance(std::chrono::seconds(100));
  service->receiveAudio("A", seconds(1));  // activity restarts the clock
  service->speechStarted("B");             // and keeps B in the queue
  exec.advance(std::chrono::seconds(100));
  EXPECT_EQ(active(), "A");
  LogCapture logs;
  exec.advance(std::chrono::seconds(21));
  EXPECT_EQ(active(), "B");
  EXPECT_EQ(reports, (std::vector<Report>{{"A", "text", true}}));
  EXPECT_TRUE(logs.contains("Session of device A idle for 120s, stopping it"));
}

// A waiting device that sends nothing (no start, audio or speech report) for
// the idle time leaves the queue, refused as when the queue is full, so
// silent devices cannot keep the ones behind them out.
TEST_F(RemoteTranscriptionTest, AWaitingDeviceThatSendsNothingLeavesTheQueue) {
  service->startSession("served");
  for (const char* device : {"quiet", "audio", "speech", "again"}) service->startSession(device);
  positions.clear();
  exec.advance(std::chrono::seconds(100));
  service->receiveAudio("served", seconds(1));
  service->receiveAudio("audio", seconds(1));  // dropped, but the device is there
  service->speechStarted("speech");
  service->startSession("again");
  LogCapture logs;
  exec.advance(std::chrono::seconds(21));
  using Refusal = std::pair<std::string, std::string>;
  const std::string reason = RemoteTranscriptionService::kQueueFullReason;
  EXPECT_EQ(refusals, (std::vector<Refusal>{{"quiet", reason}}));
  EXPECT_EQ(positions, (std::vector<Position>{{"audio", 1}, {"speech", 2}, {"again", 3}}));
  EXPECT_EQ(service->queueCount.get(), 3);
  EXPECT_EQ(active(), "served");
  EXPECT_TRUE(logs.contains("Device quiet left the queue: nothing from it for 120s"));

  // The device served next is no longer timed as a waiting one.
  stop("served");
  exec.advance(std::chrono::seconds(100));
  EXPECT_EQ(refusals, (std::vector<Refusal>{{"quiet", reason}, {"speech", reason}, {"again", reason}}));
  EXPECT_EQ(active(), "audio");
  EXPECT_EQ(service->queueCount.get(), 0);
}

TEST_F(RemoteTranscriptionTest, BufferedAudioIsCapped) {
  transcriber.manual = true;
  service->startSession("A");
  service->receiveAudio("A", seconds(180));  // a safety batch takes it and hangs
  exec.runUntilIdle();
  ASSERT_EQ(transcriber.waiting.size(), 1u);
  LogCapture logs;
  for (int i = 0; i < 400; ++i) service->receiveAudio("A", seconds(1));
  EXPECT_TRUE(logs.contains("Audio buffer of A is full (360.0s)"));
  transcriber.finish(std::string("x"));
  exec.runUntilIdle();
  ASSERT_EQ(transcriber.batches.size(), 2u);
  EXPECT_EQ(transcriber.batches[1], static_cast<size_t>(RemoteTranscriptionService::kMaxBufferedSeconds * kRate));
  transcriber.finish(std::string("y"));
  exec.runUntilIdle();
}

TEST_F(RemoteTranscriptionTest, DebugFilesArePrivateBoundedAndStayInTheirFolder) {
  service->startSession("../../escape/dev ice");
  for (int i = 1; i <= 21; ++i) {
    service->receiveAudio("../../escape/dev ice", std::vector<float>(kRate * 15 + static_cast<size_t>(i), 0.1f));
    speechEnd("../../escape/dev ice");
  }
  const auto folder = RemoteTranscriptionService::debugAudioDirectory(documents.path());
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path());
  EXPECT_EQ(files.size(), 11u);
  for (const auto& file : files) {
    EXPECT_TRUE(file.filename().string().starts_with("_._.._escape_dev_ice_")) << file;
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(std::filesystem::exists(documents.path().parent_path() / "escape"));
  struct stat st{};
  ASSERT_EQ(::stat(RemoteTranscriptionService::debugLogPath(documents.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  struct Case {
    std::string id, name;
  };
  for (const auto& c : std::vector<Case>{{"phone-1.A_b", "phone-1.A_b"},
                                         {"..", "_."},
                                         {".", "_"},
                                         {".hidden", "_hidden"},
                                         {"", "_"},
                                         {"a/b\\c\n", "a_b_c_"},
                                         {std::string(100, 'x'), std::string(64, 'x')}}) {
    EXPECT_EQ(RemoteTranscriptionService::deviceFileName(c.id), c.name) << c.id;
  }
}

// The debug file keeps whole transcripts: it stays private and, like the
// app's log file, becomes ".1" once it would pass its cap.
TEST_F(RemoteTranscriptionTest, TheDebugLogIsCappedAndKeepsOneOlderFile) {
  const auto log = RemoteTranscriptionService::debugLogPath(documents.path());
  const std::string older = log.string() + ".1";
  constexpr size_t kTextBytes = 100 * 1024;
  const size_t sessions = RemoteTranscriptionService::kDebugLogCapBytes / kTextBytes + 5;
  for (size_t i = 0; i < sessions; ++i) {
    transcriber.answers = {Result<std::string>("session " + std::to_string(i) + std::string(kTextBytes, 'w'))};
    service->startSession("phone");
    service->receiveAudio("phone", {0.1f});
    stop("phone");
  }
  for (const std::string& file : {log.string(), older}) {
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    EXPECT_LE(static_cast<uintmax_t>(st.st_size), RemoteTranscriptionService::kDebugLogCapBytes) << file;
  }
  const Result<std::string> newest = readFile(log);
  ASSERT_TRUE(newest.ok());
  EXPECT_NE(newest.value().find("session " + std::to_string(sessions - 1)), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(log.string() + ".2"));
}

// --- decoding --------------------------------------------------------------------------

std::string le16(int v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
std::string le32(uint32_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF), static_cast<char>((v >> 16) & 0xFF),
          static_cast<char>((v >> 24) & 0xFF)};
}
std::string floatBytes(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return le32(bits);
}

// A WAV with any channel count, width and extra chunks; `declared` overrides
// the data chunk's size.
std::string wav(uint32_t rate, int channels, int bits, const std::string& data, const std::string& extra = "",
                std::optional<uint32_t> declared = std::nullopt) {
  std::string fmt = le16(bits == 32 ? 3 : 1) + le16(channels) + le32(rate) +
                    le32(rate * static_cast<uint32_t>(channels * bits / 8)) + le16(channels * bits / 8) + le16(bits);
  std::string body = "WAVE" + extra + "fmt " + le32(16) + fmt + "data" +
                     le32(declared.value_or(static_cast<uint32_t>(data.size()))) + data;
  return "RIFF" + le32(static_cast<uint32_t>(body.size())) + body;
}

TEST(RemoteAudioDecoding, RawChunksAndWavFiles) {
  EXPECT_EQ(decodePCMAudio("\x01\x02\x03\x04\x05", 16000, "int16").size(), 2u);
  EXPECT_EQ(decodePCMAudio("\x01\x02\x03\x04\x05", 16000, "float32").size(), 1u);
  EXPECT_EQ(decodePCMAudio("\x01\x02\x03\x04\x05", 16000, "Float32").size(), 2u);
  EXPECT_FLOAT_EQ(decodePCMAudio(le16(-32768), 16000, "int16")[0], -32768.0f / 32767.0f);
  EXPECT_FLOAT_EQ(decodePCMAudio(floatBytes(0.5f), 16000, "float32")[0], 0.5f);

  // The canonical 44-byte header: 44 bytes, then one byte short of a sample, then one sample.
  std::string header44 = wav(16000, 1, 16, "");
  ASSERT_EQ(header44.size(), 44u);
  EXPECT_FALSE(decodeWAVAudio(header44));
  EXPECT_FALSE(decodeWAVAudio(wav(16000, 1, 16, "\x01")));
  auto one = decodeWAVAudio(wav(16000, 1, 16, le16(16384)));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  EXPECT_FLOAT_EQ((*one)[0], 16384.0f / 32767.0f);
  EXPECT_EQ(encodeWAV(std::vector<float>(3, 0.5f), 16000).value().size(), 50u);
  EXPECT_EQ(decodeWAVAudio(encodeWAV(std::vector<float>(3, 0.5f), 16000).value())->size(), 3u);

  // Stereo float after an extra chunk, averaged per frame.
  const std::string frames = floatBytes(0.2f) + floatBytes(0.4f) + floatBytes(-1.0f) + floatBytes(1.0f);
  auto stereo = decodeWAVAudio(wav(16000, 2, 32, frames, "LIST" + le32(5) + "hello" + std::string(1, '\0')));
  ASSERT_TRUE(stereo);
  ASSERT_EQ(stereo->size(), 2u);
  EXPECT_FLOAT_EQ((*stereo)[0], 0.3f);
  EXPECT_FLOAT_EQ((*stereo)[1], 0.0f);

  // A data chunk that claims more than is there yields what is there.
  auto claimed = decodeWAVAudio(wav(16000, 1, 16, le16(1) + le16(2) + le16(3), "", 1000));
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->size(), 3u);

  EXPECT_FALSE(decodeWAVAudio(wav(16000, 1, 8, "\x01\x02\x03")));  // 8-bit is not read
  EXPECT_FALSE(decodeWAVAudio(std::string(46, '\x01')));            // not RIFF
}

TEST(RemoteAudioDecoding, ResamplingAndRefusedRates) {
  EXPECT_EQ(decodePCMAudio(std::string(48000 * 2, '\0'), 48000, "int16").size(), 16000u);
  EXPECT_EQ(decodePCMAudio(std::string(44100 * 4, '\0'), 44100, "float32").size(), 16000u);

  std::vector<float> ramp(8000);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
  const std::vector<float> up = resampleTo16k(ramp, 8000);
  ASSERT_EQ(up.size(), 16000u);
  EXPECT_FLOAT_EQ(up[2 * 100], 100.0f);
  EXPECT_FLOAT_EQ(up[2 * 100 + 1], 100.5f);
  EXPECT_FLOAT_EQ(up.back(), 7999.0f);

  LogCapture logs;
  for (int64_t rate : {0, -16000, 7999, 192001}) {
    SCOPED_TRACE(rate);
    EXPECT_TRUE(decodePCMAudio(std::string(64, '\x10'), rate, "int16").empty());
    EXPECT_FALSE(decodeWAVAudio(wav(static_cast<uint32_t>(rate), 1, 16, std::string(64, '\x10'))));
  }
  EXPECT_TRUE(logs.contains("unsupported sample rate 0 Hz"));
  EXPECT_EQ(decodePCMAudio(std::string(16, '\x10'), 8000, "int16").size(), 16u);
  EXPECT_EQ(decodePCMAudio(std::string(192 * 2, '\x10'), 192000, "int16").size(), 16u);
}

TEST(RemoteAudioDecoding, HundredThousandRandomAndMutatedChunksDecodeSafely) {
  std::mt19937_64 rng(0xa0d10);
  const auto below = [&](size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const std::vector<std::string> seeds = {
      wav(16000, 1, 16, std::string(64, '\x11')), wav(48000, 2, 32, std::string(96, '\x3f')),
      wav(8000, 1, 16, std::string(10, '\x01'), "LIST" + le32(4) + "abcd"), wav(44100, 6, 16, std::string(120, 'x'))};
  const std::vector<std::string> encodings = {"int16", "float32", "", "pcm"};
  LogSink previous = setLogSink([](std::string_view) {});
  size_t decoded = 0;
  for (int i = 0; i < 100'000; ++i) {
    std::string bytes = seeds[below(seeds.size())];
    switch (below(5)) {
      case 0:
        bytes.resize(below(128));
        for (auto& c : bytes) c = static_cast<char>(below(256));
        break;
      case 1:
        for (size_t n = below(6) + 1; n > 0; --n) bytes[below(bytes.size())] = static_cast<char>(below(256));
        break;
      case 2: bytes.resize(below(bytes.size() + 1)); break;
      case 3: {  // a chunk size from the edges of its range
        static const uint32_t sizes[] = {0, 1, 0x7FFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF};
        const size_t at = 4 * below(bytes.size() / 4);
        bytes.replace(at, 4, le32(sizes[below(5)]));
        break;
      }
      default: break;
    }
    if (auto samples = decodeWAVAudio(bytes)) decoded += samples->size();
    const int64_t rates[] = {16000, 8000, 44100, 192000, 0, -1, static_cast<int64_t>(rng() % 400000)};
    decoded += decodePCMAudio(bytes, rates[below(7)], encodings[below(encodings.size())]).size();
  }
  setLogSink(std::move(previous));
  EXPECT_GT(decoded, 0u);
}

}  // namespace
}  // namespace voxlet
