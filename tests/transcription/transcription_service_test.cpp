// The transcription service on virtual time: loading, waiting, switching,
// the inactivity unload and the log lines, with a scripted Parakeet engine
// and generated Whisper files.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "models/model_layout.h"
#include "platform/utf8.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/transcription_service_fixture.h"
#include "support/whisper_model_generator.h"
#include "transcription/transcription_service.h"


namespace voxlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TranscriptionServiceTest : public testing::TranscriptionServiceFixture {
 protected:
  void SetUp() override { settings.selectedTranscriptionModel = "parakeet"; }

  std::unique_ptr<TranscriptionService> makeService() {
    auto service = TranscriptionServiceFixture::makeService();
    auto config = service->configuration.get();
    config.threads = 2;
    config.beamSize = 2;
    config.bestOf = 2;
    config.temperatureIncrement = 0.0f;
    service->configuration = config;
    return service;
  }
};

TEST_F(TranscriptionServiceTest, ConstructionReadsTheSavedSelection) {
  struct Case {
    std::string saved;
    std::vector<std::string> filesOnDisk;
    TranscriptionModel model;
    bool loading;
  };
  const std::vector<Case> cases = {
      {"ggml-large-v3.bin", {"ggml-medium.bin"}, TranscriptionModel::whisperLargeV3, true},
      {"ggml-large-v3-turbo.bin", {}, TranscriptionModel::whisperLargeV3Turbo, false},
      {"whisper-tiny", {}, TranscriptionModel::parakeet, true},
      {"parakeet", {}, TranscriptionModel::parakeet, true},
  };
  for (const auto& c : cases) {
    testing::TempHome caseHome;
    fs::create_directories(caseHome.voxlet() / "models");
    for (const auto& f : c.filesOnDisk) std::ofstream(caseHome.voxlet() / "models" / f) << "x";
    settings.selectedTranscriptionModel = c.saved;
    auto service = makeService();
    EXPECT_EQ(service->currentModel.get(), c.model) << c.saved;
    EXPECT_EQ(service->isLoading.get(), c.loading) << c.saved;
    EXPECT_FALSE(service->isLoaded.get());
    EXPECT_EQ(service->modelsDirectory(), caseHome.voxlet() / "models");
    EXPECT_TRUE(service->isModelDownloaded(TranscriptionModel::parakeet));
    EXPECT_FALSE(service->isModelDownloaded(TranscriptionModel::whisperLargeV3));
    EXPECT_EQ(TranscriptionService::isAnyWhisperModelDownloaded(), !c.filesOnDisk.empty());
  }
}

TEST_F(TranscriptionServiceTest, TranscriptionIsPostProcessedAndLoggedWithItsRealTimeFactor) {
  testing::LogCapture logs;
  engine.text = "  i'm gonna go , now  ";
  auto service = makeService();
  ASSERT_TRUE(run(service->loadModel()).ok());
  EXPECT_TRUE(service->isLoaded.get());
  EXPECT_FALSE(service->isLoading.get());
  EXPECT_TRUE(logs.contains("[Whisper] Parakeet loaded completed in 0.00s"));
  EXPECT_TRUE(logs.contains("[Whisper] Inactivity timer started (timeout: 900 sec)"));

  auto text = run(service->transcribe(std::vector<float>(160000, 0.0f)));
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(*text, "I'm going to go, now");
  EXPECT_TRUE(logs.contains("[Whisper] Transcribed 10.0s audio in 0.00s (RTF: 0.00x) - Parakeet: 0.00s, post: 0.000s"));
  EXPECT_FALSE(service->isTranscribing.get());
}

// A decoder that stops inside a character, or emits a NUL, must not hand the
// desktop a text libdbus aborts on or one the plugins cannot serialise.
TEST_F(TranscriptionServiceTest, AnEngineTextIsMadeValidForTheDesktop) {
  auto service = makeService();
  ASSERT_TRUE(run(service->loadModel()).ok());
  const struct {
    std::string engine, expected;
  } cases[] = {
      {"caf\xc3", "Caf\xef\xbf\xbd"},
      {std::string("hello\0 world", 12), "Hello world"},
      {"\xff\xfeok", "\xef\xbf\xbd\xef\xbf\xbdok"},
  };
  for (const auto& c : cases) {
    engine.text = c.engine;
    auto text = run(service->transcribe(std::vector<float>(16000, 0.0f)));
    ASSERT_TRUE(text.ok()) << text.error().message;
    EXPECT_EQ(*text, c.expected);
    EXPECT_TRUE(isValidUtf8(*text));
  }
}

TEST_F(TranscriptionServiceTest, EngineFailuresPassThroughUnchanged) {
  engine.transcriptionError = "decoder exploded";
  auto service = makeService();
  ASSERT_TRUE(run(service->loadModel()).ok());
  auto text = run(service->transcribe({0.1f}));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message, "Transcription failed: decoder exploded");
  EXPECT_FALSE(service->isTranscribing.get());
  EXPECT_TRUE(service->isLoaded.get());

  engine.downloadError = "offline";
  service->cleanup();
  auto loaded = run(service->loadModel());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message, "Failed to load Parakeet: offline");
  EXPECT_FALSE(service->isLoaded.get());
  EXPECT_FALSE(service->isLoading.get());
}

TEST_F(TranscriptionServiceTest, UnloadsAtTheFirstTickAfter900IdleSecondsThenReloadsOnDemand) {
  testing::LogCapture logs;
  auto service = makeService();
  ASSERT_TRUE(run(service->loadModel()).ok());
  main.advance(899s);
  EXPECT_TRUE(service->isLoaded.get());
  main.advance(1s);  // the tick at 900 s
  EXPECT_FALSE(service->isLoaded.get());
  EXPECT_TRUE(service->wasAutoUnloaded.get());
  EXPECT_EQ(engine.cleanups, 1);
  EXPECT_TRUE(logs.contains("[Whisper] Unloading model due to inactivity..."));
  EXPECT_TRUE(logs.contains("[Whisper] Parakeet unloaded to free memory"));
  main.advance(3600s);
  EXPECT_EQ(main.pendingTimers(), 0u);

  auto text = run(service->transcribe({0.1f, 0.2f}));
  EXPECT_TRUE(text.ok());
  EXPECT_TRUE(logs.contains("[Whisper] Model not loaded, loading now..."));
  EXPECT_TRUE(service->isLoaded.get());
  EXPECT_FALSE(service->wasAutoUnloaded.get());
  EXPECT_EQ(engine.loads, 2);
}

TEST_F(TranscriptionServiceTest, NeverUnloadsWhileTranscribing) {
  auto service = makeService();
  ASSERT_TRUE(run(service->loadModel()).ok());
  engine.holdTranscriptions = true;
  std::optional<Result<std::string>> result;
  spawn(main, service->transcribe({0.5f}), [&](Result<std::string> r) { result.emplace(std::move(r)); });
  main.runUntilIdle();
  EXPECT_TRUE(service->isTranscribing.get());
  main.advance(2000s);
  EXPECT_TRUE(service->isLoaded.get());
  EXPECT_FALSE(result.has_value());

  engine.releaseTranscriptions();
  main.runUntilIdle();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->ok());
  // Idle time counts from the end of the transcription: 2000 s of virtual time
  // have passed, the tick grid is at multiples of 30 s.
  main.advance(880s);  // 2880 s: only 880 s idle
  EXPECT_TRUE(service->isLoaded.get());
  main.advance(30s);  // 2910 s: 910 s idle
  EXPECT_FALSE(service->isLoaded.get());
}

// A background run (a remote device's batch) gives the engine way to the
// user's dictation: a dictation asked for while it runs stops it, and one
// under way keeps it out of the engine. Either way it runs again, whole,
// once the dictation is done, and answers its caller with its own text.
TEST_F(TranscriptionServiceTest, ABackgroundRunGivesTheEngineWayToTheDictation) {
  auto service = makeService();
  ASSERT_TRUE(run(service->loadModel()).ok());
  engine.holdTranscriptions = true;
  TranscriptionRunOptions background;
  background.priority = TranscriptionRunOptions::Priority::background;
  std::vector<std::string> answered;
  const auto remember = [&](std::string who) {
    return [&answered, who](Result<std::string> r) { answered.push_back(who + (r.ok() ? ": " + *r : ": failed")); };
  };

  spawn(main, service->transcribe(std::vector<float>(1000, 0.1f), background), remember("remote"));
  main.runUntilIdle();
  ASSERT_EQ(engine.transcriptions, 1);
  EXPECT_FALSE(engine.cancels[0].isCancelled());
  spawn(main, service->transcribe(std::vector<float>(2000, 0.1f)), remember("dictation"));
  main.runUntilIdle();
  EXPECT_TRUE(engine.cancels[0].isCancelled());
  ASSERT_EQ(engine.transcriptions, 2);
  EXPECT_FALSE(engine.cancels[1].isCancelled());

  engine.releaseTranscriptions();
  main.runUntilIdle();
  EXPECT_EQ(answered, std::vector<std::string>{"dictation: Hello world"});
  ASSERT_EQ(engine.transcriptions, 3);  // the remote batch again, from its start
  engine.releaseTranscriptions();
  main.runUntilIdle();
  EXPECT_EQ(answered, (std::vector<std::string>{"dictation: Hello world", "remote: Hello world"}));
  EXPECT_EQ(engine.sampleCounts, (std::vector<size_t>{1000, 2000, 1000}));

  // Asked for while a dictation runs, it waits for the dictation's end.
  spawn(main, service->transcribe(std::vector<float>(3000, 0.1f)), remember("dictation"));
  main.runUntilIdle();
  spawn(main, service->transcribe(std::vector<float>(4000, 0.1f), background), remember("remote"));
  main.runUntilIdle();
  EXPECT_EQ(engine.transcriptions, 4);
  engine.releaseTranscriptions();
  main.runUntilIdle();
  EXPECT_EQ(engine.transcriptions, 5);
  engine.releaseTranscriptions();
  main.runUntilIdle();
  EXPECT_EQ(engine.sampleCounts, (std::vector<size_t>{1000, 2000, 1000, 3000, 4000}));
  EXPECT_EQ(answered.size(), 4u);
  EXPECT_FALSE(engine.cancels[4].isCancelled());
}

// A load under way is followed to its end, however long past the wait's
// minute a cold file takes: the dictation is not failed while it runs.
TEST_F(TranscriptionServiceTest, AWaitFollowsALoadUnderWayPastTheLimit) {
  engine.holdLoads = true;
  auto service = makeService();
  std::optional<Status> loadResult;
  spawn(main, service->loadModel(), [&](Status s) { loadResult.emplace(s); });
  main.runUntilIdle();
  EXPECT_TRUE(service->isLoading.get());

  testing::LogCapture logs;
  std::optional<Result<std::string>> text;
  spawn(main, service->transcribe({0.1f}), [&](Result<std::string> r) { text.emplace(std::move(r)); });
  main.advance(TranscriptionService::kLoadWaitLimit + 30s);
  EXPECT_FALSE(text.has_value()) << text->error().message;
  EXPECT_TRUE(logs.contains("[Whisper] Waiting for model to finish loading..."));
  EXPECT_TRUE(service->isLoading.get());

  engine.releaseLoads();
  main.runUntilIdle();
  ASSERT_TRUE(loadResult.has_value());
  EXPECT_TRUE(loadResult->ok());
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->ok()) << text->error().message;
  EXPECT_EQ(engine.loads, 1);
}

// The start-up load announced at construction counts as a way to serve only
// once it has begun or its file is there; a wait for it that no load begins
// within the limit ends with the waiter's own load, not with a failure.
TEST_F(TranscriptionServiceTest, AWaitForALoadThatNeverBeganEndsWithItsOwnLoad) {
  auto service = makeService();
  ASSERT_TRUE(service->isLoading.get());  // announced: Parakeet is chosen
  EXPECT_TRUE(service->canServeLocally());
  engine.modelsPresent = false;
  EXPECT_FALSE(service->canServeLocally()) << "its load would first fetch the model";
  engine.modelsPresent = true;

  testing::LogCapture logs;
  std::optional<Result<std::string>> text;
  spawn(main, service->transcribe({0.1f}), [&](Result<std::string> r) { text.emplace(std::move(r)); });
  main.advance(TranscriptionService::kLoadWaitLimit - 1s);
  EXPECT_FALSE(text.has_value());
  EXPECT_EQ(engine.loads, 0);
  main.advance(1s);
  main.runUntilIdle();
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->ok()) << text->error().message;
  EXPECT_TRUE(logs.contains("[Whisper] Model not loaded, loading now..."));
  EXPECT_EQ(engine.loads, 1);

  // Begun within the limit, the announced load is followed instead.
  engine.holdLoads = true;
  auto next = makeService();
  std::optional<Result<std::string>> nextText;
  spawn(main, next->transcribe({0.1f}), [&](Result<std::string> r) { nextText.emplace(std::move(r)); });
  main.advance(30s);
  spawn(main, next->loadModel(), [](Status) {});
  main.advance(TranscriptionService::kLoadWaitLimit);
  EXPECT_FALSE(nextText.has_value());
  EXPECT_EQ(engine.loads, 2);
  engine.releaseLoads();
  main.runUntilIdle();
  ASSERT_TRUE(nextText.has_value());
  EXPECT_TRUE(nextText->ok()) << nextText->error().message;
  EXPECT_EQ(engine.loads, 2);
}

// A recording stopped during the load is transcribed as the load ends, not
// at the next look at the load.
TEST_F(TranscriptionServiceTest, ADictationWaitingForTheLoadStartsAsItEnds) {
  engine.holdLoads = true;
  auto service = makeService();
  spawn(main, service->loadModel(), [](Status) {});
  main.runUntilIdle();
  std::optional<Result<std::string>> text;
  spawn(main, service->transcribe({0.1f}), [&](Result<std::string> r) { text.emplace(std::move(r)); });
  main.advance(1s);
  EXPECT_FALSE(text.has_value());
  engine.releaseLoads();
  main.runUntilIdle();
  ASSERT_TRUE(text.has_value()) << "no time passed since the load ended";
  EXPECT_TRUE(text->ok()) << text->error().message;
}

// The waiter (a recording stopped during the load) is told why in the
// load's own words, not that nothing is loaded.
TEST_F(TranscriptionServiceTest, WaitEndsWithTheLoadsOwnErrorWhenTheLoadFails) {
  engine.holdLoads = true;
  auto service = makeService();
  std::optional<Status> loaded;
  spawn(main, service->loadModel(), [&](Status s) { loaded.emplace(s); });
  main.runUntilIdle();
  std::optional<Status> waited;
  spawn(main, service->waitForLoading(), [&](Status s) { waited.emplace(s); });
  main.advance(1s);
  EXPECT_FALSE(waited.has_value());
  engine.loadError = "model file damaged";
  engine.releaseLoads();
  main.advance(100ms);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->error().message, "Failed to load Parakeet: model file damaged");
  ASSERT_TRUE(waited.has_value());
  ASSERT_FALSE(waited->ok());
  EXPECT_EQ(waited->error().message, "Failed to load Parakeet: model file damaged");
}

// The time left of a load is told by what the last load of the same model
// took, in this run or an earlier one; unknown before any, and once the
// load runs longer than that.
TEST_F(TranscriptionServiceTest, TheTimeLeftOfALoadComesFromTheLastLoadOfThatModel) {
  engine.holdLoads = true;
  auto service = makeService();
  EXPECT_TRUE(service->isLoading.get());  // the start-up load is awaited
  EXPECT_EQ(service->loadTimeLeft(), std::nullopt);
  spawn(main, service->loadModel(), [](Status) {});
  main.advance(8s);
  EXPECT_EQ(service->loadTimeLeft(), std::nullopt);
  engine.releaseLoads();
  main.runUntilIdle();
  ASSERT_TRUE(service->isLoaded.get());
  EXPECT_EQ(service->loadTimeLeft(), std::nullopt);  // nothing loads

  // The next start awaits its start-up load: the whole of it is left.
  auto next = makeService();
  EXPECT_EQ(next->loadTimeLeft(), Duration(8s));
  spawn(main, next->loadModel(), [](Status) {});
  main.advance(3s);
  EXPECT_EQ(next->loadTimeLeft(), Duration(5s));
  main.advance(5s);
  EXPECT_EQ(next->loadTimeLeft(), std::nullopt);  // slower than last time
  engine.releaseLoads();
  main.runUntilIdle();

  // Another model's load knows nothing of Parakeet's.
  settings.selectedTranscriptionModel = "ggml-large-v3-turbo.bin";
  auto whisper = makeService();
  ASSERT_TRUE(testing::writeWhisperModel(whisper->currentModelPath()));
  auto third = makeService();
  EXPECT_TRUE(third->isLoading.get());
  EXPECT_EQ(third->loadTimeLeft(), std::nullopt);
}

// A first Parakeet load fetches the model: how long that took says nothing
// of the loads that read it from disk.
TEST_F(TranscriptionServiceTest, AParakeetLoadThatFetchedTheModelIsNoMeasureOfTheNext) {
  engine.modelsPresent = false;
  engine.holdDownloads = true;
  auto service = makeService();
  spawn(main, service->loadModel(), [](Status) {});
  main.advance(120s);
  EXPECT_EQ(service->loadTimeLeft(), std::nullopt);  // a download is waited for
  engine.releaseDownloads();
  main.runUntilIdle();
  ASSERT_TRUE(service->isLoaded.get());
  EXPECT_EQ(makeService()->loadTimeLeft(), std::nullopt);
}

// A dictation stopped while the model loads (a tap at start-up) is the
// model's first run: the warm-up on silence is not run ahead of it. With
// nobody waiting the warm-up still runs, for the next dictation's sake.
TEST_F(TranscriptionServiceTest, ADictationWaitingForTheLoadIsNotQueuedBehindTheWarmUp) {
  settings.selectedTranscriptionModel = "ggml-large-v3-turbo.bin";
  struct Case {
    const char* name;
    bool dictationWaits;
  };
  for (const Case& c : {Case{"a dictation waits", true}, Case{"nobody waits", false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testing::writeWhisperModel(makeService()->currentModelPath()));
    auto service = makeService();  // awaits its start-up load
    testing::ScopedMinimumLogLevel everything(LogLevel::DEBUG);
    testing::LogCapture logs;
    std::optional<Result<std::string>> text;
    if (c.dictationWaits)
      spawn(main, service->transcribe(testing::makeTestTone(1.0)), [&](Result<std::string> r) { text.emplace(std::move(r)); });
    ASSERT_TRUE(run(service->loadModel()).ok());
    if (!c.dictationWaits)
      spawn(main, service->transcribe(testing::makeTestTone(1.0)), [&](Result<std::string> r) { text.emplace(std::move(r)); });
    for (int polls = 0; polls < 10 && !text; ++polls) main.advance(100ms);
    ASSERT_TRUE(text.has_value());
    ASSERT_TRUE(text->ok()) << text->error().message;
    EXPECT_EQ(logs.contains("Warm-up run done"), !c.dictationWaits);
    EXPECT_EQ(logs.contains("Warm-up run skipped: a transcription waits for the model"), c.dictationWaits);
    service->cleanup();
  }
}

TEST_F(TranscriptionServiceTest, OverlappingLoadsRunOneAfterTheOther) {
  engine.holdLoads = true;
  auto service = makeService();
  int done = 0;
  spawn(main, service->loadModel(), [&](Status s) { done += s.ok(); });
  spawn(main, service->loadModel(), [&](Status s) { done += s.ok(); });
  main.runUntilIdle();
  EXPECT_EQ(engine.loads, 1);
  engine.releaseLoads();
  main.runUntilIdle();
  EXPECT_EQ(engine.loads, 2);
  engine.releaseLoads();
  main.runUntilIdle();
  EXPECT_EQ(done, 2);
  EXPECT_EQ(engine.maxLoadsRunning, 1);
}

TEST_F(TranscriptionServiceTest, RecordingStartLoadsAnUnloadedModelAndLogsAFailure) {
  testing::LogCapture logs;
  auto service = makeService();
  service->isLoading = false;  // as after a failed start-up load
  engine.downloadError = "offline";
  service->onRecordingStarted();
  main.runUntilIdle();
  EXPECT_TRUE(logs.contains("[Whisper] Recording started - loading model..."));
  EXPECT_TRUE(logs.contains("[Whisper] Failed to load model: Failed to load Parakeet: offline"));

  engine.downloadError.reset();
  service->onRecordingStarted();
  main.runUntilIdle();
  EXPECT_TRUE(service->isLoaded.get());
  const int loads = engine.loads;
  service->onRecordingStarted();  // loaded: nothing to do
  main.runUntilIdle();
  EXPECT_EQ(engine.loads, loads);
}

TEST_F(TranscriptionServiceTest, SwitchingToAMissingWhisperModelWithoutDownloaderFails) {
  auto service = makeService();
  ASSERT_TRUE(run(service->loadModel()).ok());
  auto switched = run(service->switchModel(TranscriptionModel::whisperLargeV3, nullptr));
  ASSERT_FALSE(switched.ok());
  EXPECT_EQ(switched.error().message, "Model not found at: ggml-large-v3.bin");
  EXPECT_EQ(service->currentModel.get(), TranscriptionModel::parakeet);
  EXPECT_TRUE(service->isLoaded.get()) << "the model in use stays";
  EXPECT_EQ(engine.cleanups, 0);
  EXPECT_EQ(settings.selectedTranscriptionModel.get(), "parakeet");
}

// Writes a generated Whisper file where the real download would.
class GeneratingDownloader final : public WhisperModelDownloader {
 public:
  explicit GeneratingDownloader(fs::path folder) : folder_(std::move(folder)) {}
  Task<Status> download(WhisperModel model) override {
    requested.push_back(model);
    if (fail) co_return Error("Download failed: HTTP 404");
    if (!testing::writeWhisperModel(folder_ / std::string(rawValue(model)))) co_return Error("cannot write");
    co_return Status::success();
  }
  std::vector<WhisperModel> requested;
  bool fail = false;

 private:
  fs::path folder_;
};

TEST_F(TranscriptionServiceTest, SwitchingDownloadsLoadsAndTranscribesWithWhisper) {
  testing::LogCapture logs;
  auto service = makeService();
  GeneratingDownloader downloader(service->modelsDirectory());
  downloader.fail = true;
  auto failed = run(service->switchModel(TranscriptionModel::whisperLargeV3Turbo, &downloader));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "Download failed: HTTP 404");
  EXPECT_EQ(service->currentModel.get(), TranscriptionModel::parakeet);

  downloader.fail = false;
  auto switched = run(service->switchModel(TranscriptionModel::whisperLargeV3Turbo, &downloader));
  ASSERT_TRUE(switched.ok()) << switched.error().message;
  EXPECT_TRUE(logs.contains("[Whisper] Model Whisper Turbo not found, downloading..."));
  EXPECT_TRUE(logs.contains("[Whisper] Loading Whisper model from: " + service->currentModelPath()));
  EXPECT_TRUE(logs.contains("[Whisper] Whisper loaded completed in"));
  EXPECT_EQ(settings.selectedTranscriptionModel.get(), "ggml-large-v3-turbo.bin");
  EXPECT_TRUE(service->isLoaded.get());

  auto text = run(service->transcribe(testing::makeTestTone(2.0)));
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_TRUE(logs.contains("s audio in ") && logs.contains(" - Whisper: "));

  // Switching to the loaded model leaves it as it is.
  testing::LogCapture again;
  ASSERT_TRUE(run(service->switchModel(TranscriptionModel::whisperLargeV3Turbo, &downloader)).ok());
  EXPECT_EQ(downloader.requested.size(), 2u);
  EXPECT_TRUE(service->isLoaded.get());
  EXPECT_FALSE(again.contains("Loading Whisper model"));
}

// A switch that cannot fetch or load its model leaves the model in use
// loaded, current and chosen: nothing is released before the new one is ready.
TEST_F(TranscriptionServiceTest, AFailedSwitchLeavesTheModelInUse) {
  enum class Fault { whisperDownload, whisperDamaged, parakeetDownload, parakeetLoad };
  struct Case {
    const char* name;
    TranscriptionModel from, to;
    Fault fault;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"Whisper download fails", TranscriptionModel::parakeet, TranscriptionModel::whisperLargeV3, Fault::whisperDownload,
       "Download failed: HTTP 404"},
      {"Whisper file damaged", TranscriptionModel::parakeet, TranscriptionModel::whisperLargeV3Turbo,
       Fault::whisperDamaged, "Failed to load transcription model"},
      {"Parakeet download fails", TranscriptionModel::whisperLargeV3Turbo, TranscriptionModel::parakeet,
       Fault::parakeetDownload, "Cannot download parakeet-tdt-0.6b-v3.nemo: Could not connect to the server"},
      {"Parakeet load fails", TranscriptionModel::whisperLargeV3Turbo, TranscriptionModel::parakeet, Fault::parakeetLoad,
       "Failed to load Parakeet: bad file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome caseHome;
    engine = {};
    engine.modelsPresent = c.fault != Fault::parakeetDownload;
    if (c.fault == Fault::parakeetDownload) engine.downloadError = c.error;
    settings.selectedTranscriptionModel = std::string(rawValue(c.from));
    auto service = makeService();
    if (c.from != TranscriptionModel::parakeet) {
      ASSERT_TRUE(testing::writeWhisperModel(service->modelsDirectory() / std::string(rawValue(c.from))));
    }
    ASSERT_TRUE(run(service->loadModel()).ok());
    if (c.fault == Fault::parakeetLoad) engine.loadError = "bad file";
    if (c.fault == Fault::whisperDamaged)
      std::ofstream(service->modelsDirectory() / std::string(rawValue(c.to))) << "not a model";
    GeneratingDownloader downloader(service->modelsDirectory());
    downloader.fail = c.fault == Fault::whisperDownload;

    auto switched = run(service->switchModel(c.to, &downloader));
    ASSERT_FALSE(switched.ok());
    EXPECT_EQ(switched.error().message, c.error);
    EXPECT_TRUE(service->isLoaded.get());
    EXPECT_EQ(service->currentModel.get(), c.from);
    EXPECT_EQ(settings.selectedTranscriptionModel.get(), rawValue(c.from));
    EXPECT_FALSE(service->switchingTo.get().has_value());
    EXPECT_EQ(engine.cleanups, 0);
    auto text = run(service->transcribe(testing::makeTestTone(1.0)));
    EXPECT_TRUE(text.ok()) << text.error().message;
  }
}

// While the chosen model loads, the one in use keeps transcribing; once it
// is ready the old one is released and the choice stored.
TEST_F(TranscriptionServiceTest, TheModelInUseServesUntilTheChosenOneIsReady) {
  settings.selectedTranscriptionModel = "ggml-large-v3-turbo.bin";
  auto service = makeService();
  ASSERT_TRUE(testing::writeWhisperModel(service->currentModelPath()));
  ASSERT_TRUE(run(service->loadModel()).ok());
  engine.modelsPresent = false;
  engine.holdLoads = true;
  std::optional<Status> switched;
  spawn(main, service->switchModel(TranscriptionModel::parakeet, nullptr), [&](Status s) { switched = s; });
  main.runUntilIdle();
  EXPECT_TRUE(engine.modelsPresent) << "fetched first";
  EXPECT_EQ(engine.loads, 1);
  EXPECT_EQ(service->switchingTo.get(), TranscriptionModel::parakeet);
  EXPECT_TRUE(service->isLoaded.get());
  EXPECT_EQ(service->currentModel.get(), TranscriptionModel::whisperLargeV3Turbo);
  testing::LogCapture logs;
  auto text = run(service->transcribe(testing::makeTestTone(1.0)));
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_TRUE(logs.contains(" - Whisper: "));
  EXPECT_EQ(settings.selectedTranscriptionModel.get(), "ggml-large-v3-turbo.bin");

  engine.releaseLoads();
  main.runUntilIdle();
  ASSERT_TRUE(switched.has_value());
  EXPECT_TRUE(switched->ok());
  EXPECT_EQ(service->currentModel.get(), TranscriptionModel::parakeet);
  EXPECT_TRUE(service->isLoaded.get());
  EXPECT_FALSE(service->switchingTo.get().has_value());
  EXPECT_EQ(settings.selectedTranscriptionModel.get(), "parakeet");
  auto after = run(service->transcribe({0.1f}));
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(logs.contains(" - Parakeet: "));

  // Back to Whisper: Parakeet is released only once Whisper has loaded.
  ASSERT_TRUE(run(service->switchModel(TranscriptionModel::whisperLargeV3Turbo, nullptr)).ok());
  EXPECT_EQ(engine.cleanups, 1);
  EXPECT_EQ(service->currentModel.get(), TranscriptionModel::whisperLargeV3Turbo);
}

// With nothing loaded (the model in use was unloaded after a while), a
// chosen model that cannot load leaves the one before current, to reload on
// demand as before.
TEST_F(TranscriptionServiceTest, AFailedSwitchWithNothingLoadedKeepsTheCurrentModel) {
  auto service = makeService();
  ASSERT_TRUE(run(service->loadModel()).ok());
  main.advance(900s);
  ASSERT_TRUE(service->wasAutoUnloaded.get());
  std::ofstream(service->modelsDirectory() / "ggml-large-v3-turbo.bin") << "not a model";
  auto switched = run(service->switchModel(TranscriptionModel::whisperLargeV3Turbo, nullptr));
  ASSERT_FALSE(switched.ok());
  EXPECT_EQ(service->currentModel.get(), TranscriptionModel::parakeet);
  EXPECT_TRUE(service->wasAutoUnloaded.get());
  EXPECT_EQ(settings.selectedTranscriptionModel.get(), "parakeet");
  auto text = run(service->transcribe({0.1f}));
  EXPECT_TRUE(text.ok());
}

TEST_F(TranscriptionServiceTest, ParakeetCountsAsDownloadedOnlyWhenItsEngineHasIt) {
  auto service = makeService();
  engine.modelsPresent = false;
  EXPECT_FALSE(service->isModelDownloaded(TranscriptionModel::parakeet));
  engine.modelsPresent = true;
  EXPECT_TRUE(service->isModelDownloaded(TranscriptionModel::parakeet));
}

TEST_F(TranscriptionServiceTest, BadWhisperFilesFailTheLoad) {
  settings.selectedTranscriptionModel = "ggml-large-v3.bin";
  auto service = makeService();
  auto missing = run(service->loadModel());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "Model not found at: " + service->currentModelPath());

  testing::LogCapture logs;
  std::ofstream(service->currentModelPath()) << "not a model";
  // One set aside earlier, of another model: only the newest is kept.
  const auto otherAside = model_layout::refusedModelFile(model_layout::whisperModelFile(WhisperModel::medium));
  std::ofstream(otherAside) << "old damage";
  auto corrupt = run(service->loadModel());
  ASSERT_FALSE(corrupt.ok());
  EXPECT_EQ(corrupt.error().message, "Failed to load transcription model");
  EXPECT_TRUE(logs.contains("[Whisper] Failed to initialize Whisper transcriber"));
  // Moved aside, so the model counts as missing and is fetched again.
  EXPECT_FALSE(std::filesystem::exists(service->currentModelPath()));
  EXPECT_TRUE(std::filesystem::exists(model_layout::refusedModelFile(service->currentModelPath())));
  EXPECT_TRUE(logs.contains("[Whisper] Damaged model file moved aside: "));
  EXPECT_FALSE(std::filesystem::exists(otherAside));
  EXPECT_EQ(service->setAsideModel.get(), WhisperModel::largev3);
  EXPECT_FALSE(service->isLoaded.get());
  EXPECT_FALSE(service->isLoading.get());
  // A later start finds it set aside, too.
  EXPECT_EQ(makeService()->setAsideModel.get(), WhisperModel::largev3);

  // The next attempt finds no model (it was moved aside), and says so.
  auto text = run(service->transcribe({0.1f}));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message, "Model not found at: " + service->currentModelPath());
}

TEST(TranscriptionModelTest, RawValuesDisplayNamesAndFiles) {
  for (auto model : kAllTranscriptionModels) EXPECT_EQ(transcriptionModelFromRaw(rawValue(model)), model);
  EXPECT_EQ(transcriptionModelFromRaw("ggml-medium.bin"), TranscriptionModel::whisperMedium);
  EXPECT_FALSE(transcriptionModelFromRaw("ggml-small.bin").has_value());
  for (auto model : kAllWhisperModels) EXPECT_EQ(whisperModelOf(transcriptionModelOf(model)), model);
  EXPECT_EQ(displayName(TranscriptionModel::whisperMedium), "Whisper Medium");
  EXPECT_EQ(displayName(TranscriptionModel::whisperLargeV3), "Whisper Large");
  EXPECT_EQ(whisperModelOf(TranscriptionModel::whisperLargeV3Turbo), WhisperModel::largev3turbo);
  EXPECT_FALSE(whisperModelOf(TranscriptionModel::parakeet).has_value());
}

}  // namespace
}  // namespace voxlet
