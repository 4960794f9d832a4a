#include "models/model_download_service.h"

#include <deque>
#include <mutex>

#include "core/text_rules.h"
#include "download_test_fixture.h"
#include "models/free_space.h"
#include "support/file_size_limit.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackHttpServer;
using Fault = LoopbackHttpServer::Fault;
using Route = LoopbackHttpServer::Route;

constexpr int64_t kSize = 3'000'000;
constexpr auto kModel = WhisperModel::largev3turbo;

class ModelDownloadServiceTest : public DownloadFixture {
 protected:
  ModelDownloadServiceTest() { server.addRoute(whisperPath(kModel), Route::pattern(kSize)); }

  std::unique_ptr<ModelDownloadService> makeService() {
    return std::make_unique<ModelDownloadService>(main, sessions, defaults,
                                                  std::map<WhisperModel, int64_t>{{kModel, kSize}});
  }

  fs::path modelFile() const { return model_layout::whisperModelFile(kModel); }
  // Starts a download whose body comes only as the test allows, and waits
  // until `bytes` of it are in.
  void startHeldDownload(ModelDownloadService& service, std::optional<Status>& result, int64_t bytes) {
    server.setFault(whisperPath(kModel), Fault::pacedBody());
    spawn(main, service.download(kModel), [&result](Status s) { result = s; });
    server.allowBytes(whisperPath(kModel), bytes);
    ASSERT_TRUE(main.runUntilAdvancing([&] { return service.downloadedBytes.get() >= bytes; }));
  }
  std::vector<LoopbackHttpServer::RequestRecord> requests() const { return server.requestsFor(whisperPath(kModel)); }
  // Another Voxlet on this home holds the model's download; then this one starts it.
  void startWhileAnotherVoxletDownloads(std::optional<DownloadLock>& other, ModelDownloadService& service,
                                        std::optional<Status>& result) {
    ASSERT_TRUE(ensureDirectory(model_layout::modelsDirectory()).ok());
    auto taken = DownloadLock::tryAcquire(modelFile());
    ASSERT_TRUE(taken.ok() && taken->has_value());
    other = std::move(*taken);
    spawn(main, service.download(kModel), [&result](Status s) { result = s; });
  }
};

TEST_F(ModelDownloadServiceTest, DownloadsMergesAndCleansUp) {
  auto service = makeService();
  std::vector<bool> downloading;
  auto s = service->isDownloading.subscribe([&](const bool& v) { downloading.push_back(v); });
  ASSERT_TRUE(run(service->download(kModel)).ok());
  main.runUntilIdle();

  auto bytes = readFile(modelFile());
  ASSERT_TRUE(bytes.ok());
  EXPECT_TRUE(*bytes == testing::patternBytes(0, kSize));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(exists(model_layout::chunkFile(modelFile(), i)));
  EXPECT_EQ(requests().size(), 4u);
  EXPECT_EQ(downloading, (std::vector<bool>{true, false}));
  EXPECT_EQ(service->downloadedBytes.get(), kSize);
  EXPECT_DOUBLE_EQ(service->progress.get(), 1.0);
  EXPECT_EQ(service->error.get(), std::nullopt);
  EXPECT_EQ(service->currentModel.get(), kModel);
  EXPECT_EQ(service->downloadStartTime.get(), std::nullopt);
  EXPECT_TRUE(logs.contains("[Whisper] Merging 4 chunks..."));
  EXPECT_TRUE(logs.contains("[Whisper] Model saved to: " + modelFile().string()));

  // Present now: a second call makes no request and publishes nothing.
  server.clearRequestLog();
  downloading.clear();
  ASSERT_TRUE(run(service->download(kModel)).ok());
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(downloading.empty());
}

// Hundreds of blocks at loopback speed: the figures the views redraw on
// change a bounded number of times (the clock stands still here), the last
// one whole.
TEST_F(ModelDownloadServiceTest, ProgressIsPublishedAtABoundedRate) {
  constexpr int64_t kLarge = 12 << 20;
  server.addRoute(whisperPath(WhisperModel::medium), Route::pattern(kLarge));
  ModelDownloadService service(main, sessions, defaults, {{WhisperModel::medium, kLarge}});
  int changes = 0;
  auto s = service.downloadedBytes.subscribe([&](const int64_t&) { ++changes; });
  changes = 0;
  ASSERT_TRUE(run(service.download(WhisperModel::medium)).ok());
  EXPECT_LE(changes, 1 + 1 + 4);
  EXPECT_EQ(service.downloadedBytes.get(), kLarge);
}

// A chunk file that is a link to a file of the user's: the download would
// append to it, cut it back or merge it into the model. It is refused before
// anything is written, and says why.
TEST_F(ModelDownloadServiceTest, AChunkFileThatIsALinkIsRefusedAndTheFileItNamesStays) {
  const fs::path mine = home.path() / "notes.txt";
  ASSERT_TRUE(writeFileAtomically(mine, "the user's notes").ok());
  ASSERT_TRUE(ensureDirectory(model_layout::modelsDirectory()).ok());
  fs::create_symlink(mine, model_layout::chunkFile(modelFile(), 0));
  auto service = makeService();
  const Status status = run(service->download(kModel));
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().message.find("it is a link to " + mine.string()), std::string::npos) << status.error().message;
  EXPECT_EQ(service->error.get(), status.error().message);
  EXPECT_EQ(readFile(mine).valueOr("<gone>"), "the user's notes");
  EXPECT_FALSE(exists(modelFile()));
  EXPECT_TRUE(requests().empty());
}

// Too little room for what is still to come and the merge: refused before a
// byte is asked for. A disk that fills up during the download (here a file
// size limit) has the download remove what it wrote and say so.
TEST_F(ModelDownloadServiceTest, ADownloadWithoutRoomIsRefusedOrRemovesWhatItWrote) {
  auto service = makeService();
  {
    ScopedFreeSpaceQuery full([](const fs::path&) { return std::optional<int64_t>(kSize); });
    const Status status = run(service->download(kModel));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code, kDownloadNoSpace);
    EXPECT_EQ(status.error().message, "No space left for the Whisper model download: it needs " +
                                          formatBytes(kSize + kSize - kSize / 4, SmallestByteUnit::kilobytes) +
                                          " and " + formatBytes(kSize, SmallestByteUnit::kilobytes) +
                                          " is free. Free some space, then try again.");
    EXPECT_EQ(service->error.get(), status.error().message);
    EXPECT_TRUE(requests().empty());
    EXPECT_FALSE(service->isDownloading.get());
  }
  {
    testing::ScopedFileSizeLimit limit(100'000);
    const Status status = run(service->download(kModel));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code, kDownloadRanOutOfSpace);
    EXPECT_EQ(service->error.get(),
              "No space left on the disk for the Whisper model download: what it had written was removed. Free some "
              "space, then try again.");
  }
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(exists(model_layout::chunkFile(modelFile(), i))) << i;
  EXPECT_FALSE(exists(modelFile()));
  EXPECT_EQ(service->partialProgress(kModel), std::nullopt);
  EXPECT_FALSE(requests().empty());
}

TEST_F(ModelDownloadServiceTest, RefusedAnswersAreReportedAndTheNextRunResumes) {
  auto service = makeService();
  server.setFault(whisperPath(kModel), Fault::httpStatus(404));
  Status status = run(service->download(kModel));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "Download failed: HTTP 404");
  EXPECT_EQ(service->error.get(), "Download failed: HTTP 404");
  EXPECT_FALSE(service->isDownloading.get());
  EXPECT_FALSE(exists(modelFile()));
  EXPECT_TRUE(logs.contains("[Whisper] Chunk 0: HTTP 404"));

  server.setFault(whisperPath(kModel), Fault::ignoringRange());
  status = run(service->download(kModel));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "Download failed: The server ignored the byte range (HTTP 200)");
  EXPECT_FALSE(exists(modelFile()));

  server.setFault(whisperPath(kModel), Fault::dropAfter(50'000).times(1));
  status = run(service->download(kModel));
  ASSERT_FALSE(status.ok());
  EXPECT_FALSE(exists(modelFile()));
  const auto partial = service->partialProgress(kModel);
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(partial->expectedSize, kSize);

  server.clearFault(whisperPath(kModel));
  server.clearRequestLog();
  ASSERT_TRUE(run(service->download(kModel)).ok());
  EXPECT_TRUE(logs.contains("[Whisper] Resuming from " + std::to_string(partial->bytesOnDisk) + " bytes"));
  int64_t fetched = 0;
  for (const auto& r : requests()) fetched += r.bodyBytesSent;
  EXPECT_EQ(fetched, kSize - partial->bytesOnDisk);
  auto bytes = readFile(modelFile());
  ASSERT_TRUE(bytes.ok());
  EXPECT_TRUE(*bytes == testing::patternBytes(0, kSize));
}

TEST_F(ModelDownloadServiceTest, PauseIsReportedAsAPauseAndResumesLater) {
  auto service = makeService();
  std::optional<Status> result;
  ASSERT_NO_FATAL_FAILURE(startHeldDownload(*service, result, 64'000));
  service->cancelDownload();
  ASSERT_TRUE(main.runUntil([&] { return result.has_value(); }));
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().message, "Download was cancelled");
  EXPECT_FALSE(service->isDownloading.get());
  EXPECT_EQ(service->error.get(), "Download paused - can be resumed");
  EXPECT_TRUE(logs.contains("[Whisper] Download cancelled, chunks preserved"));
  EXPECT_FALSE(exists(modelFile()));
  EXPECT_EQ(service->partialProgress(kModel)->bytesOnDisk, 64'000);

  server.clearFault(whisperPath(kModel));
  server.clearRequestLog();
  ASSERT_TRUE(run(service->download(kModel)).ok());
  EXPECT_TRUE(logs.contains("[Whisper] Resuming from 64000 bytes (2%)"));
  int64_t fetched = 0;
  for (const auto& r : requests()) fetched += r.bodyBytesSent;
  EXPECT_EQ(fetched, kSize - 64'000);
}

// Cancel, unlike Pause, keeps nothing: no chunk, no error; the next run
// starts from the first byte.
TEST_F(ModelDownloadServiceTest, DiscardStopsAndDeletesWhatWasSaved) {
  auto service = makeService();
  std::optional<Status> result;
  ASSERT_NO_FATAL_FAILURE(startHeldDownload(*service, result, 64'000));
  service->discardDownload();
  ASSERT_TRUE(main.runUntil([&] { return result.has_value(); }));
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().code, ModelDownloadService::kCancelled);
  EXPECT_FALSE(service->isDownloading.get());
  EXPECT_EQ(service->error.get(), std::nullopt);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(exists(model_layout::chunkFile(modelFile(), i))) << i;
  EXPECT_EQ(service->partialProgress(kModel), std::nullopt);
  EXPECT_FALSE(exists(modelFile()));

  server.clearFault(whisperPath(kModel));
  server.clearRequestLog();
  ASSERT_TRUE(run(service->download(kModel)).ok());
  int64_t fetched = 0;
  for (const auto& r : requests()) fetched += r.bodyBytesSent;
  EXPECT_EQ(fetched, kSize);
}

// What a paused download saved goes on request too, once nothing runs;
// another instance's running download of the model is left alone.
TEST_F(ModelDownloadServiceTest, APausedDownloadsSavedPartCanBeDiscarded) {
  auto service = makeService();
  std::optional<Status> result;
  ASSERT_NO_FATAL_FAILURE(startHeldDownload(*service, result, 64'000));
  auto other = makeService();
  other->discardSavedDownload(kModel);
  EXPECT_TRUE(service->isDownloading.get()) << "not the other instance's to stop";
  EXPECT_EQ(service->partialProgress(kModel)->bytesOnDisk, 64'000);

  service->cancelDownload();
  ASSERT_TRUE(main.runUntil([&] { return result.has_value(); }));
  ASSERT_TRUE(service->partialProgress(kModel).has_value());
  service->discardSavedDownload(kModel);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(exists(model_layout::chunkFile(modelFile(), i))) << i;
  EXPECT_EQ(service->partialProgress(kModel), std::nullopt);
  EXPECT_EQ(service->error.get(), std::nullopt) << "nothing is paused any more";
}

// Holds posted work until the test runs it.
class HeldExecutor final : public Executor {
 public:
  void post(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
  }
  bool runsTasksOnCurrentThread() const override { return running_; }
  size_t pending() const {
    std::lock_guard lock(mutex_);
    return work_.size();
  }
  void runAll() {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(mutex_);
      work.swap(work_);
    }
    ScopedCurrent current(this);
    running_ = true;
    for (auto& job : work) job();
    running_ = false;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> work_;
  bool running_ = false;
};

TEST_F(ModelDownloadServiceTest, APauseOnceEveryChunkIsInLetsTheMergeFinish) {
  HeldExecutor fileWork;  // holds the merge until the test runs it
  auto service = std::make_unique<ModelDownloadService>(main, sessions, defaults,
                                                        std::map<WhisperModel, int64_t>{{kModel, kSize}}, &fileWork);
  std::optional<Status> result;
  spawn(main, service->download(kModel), [&](Status s) { result = s; });
  ASSERT_TRUE(main.runUntil([&] { return fileWork.pending() > 0; }));
  service->cancelDownload();
  fileWork.runAll();
  ASSERT_TRUE(main.runUntil([&] { return result.has_value(); }));
  ASSERT_TRUE(result->ok()) << result->error().message;
  EXPECT_TRUE(exists(modelFile()));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(exists(model_layout::chunkFile(modelFile(), i))) << i;
  EXPECT_FALSE(service->isDownloading.get());
  EXPECT_EQ(service->error.get(), std::nullopt);
  auto bytes = readFile(modelFile());
  ASSERT_TRUE(bytes.ok());
  EXPECT_TRUE(*bytes == testing::patternBytes(0, kSize));
}

// The chunks and a damaged copy set aside are gigabytes to unlink: they go
// on the file work with the merge, not on the main thread after it.
TEST_F(ModelDownloadServiceTest, TheMergeDeletesTheChunksAndTheSetAsideCopyOffTheMainThread) {
  HeldExecutor fileWork;
  auto service = std::make_unique<ModelDownloadService>(main, sessions, defaults,
                                                        std::map<WhisperModel, int64_t>{{kModel, kSize}}, &fileWork);
  const fs::path setAside = model_layout::refusedModelFile(modelFile());
  ASSERT_TRUE(ensureDirectory(model_layout::modelsDirectory()).ok());
  ASSERT_TRUE(writeFileAtomically(setAside, "damaged").ok());
  std::optional<Status> result;
  spawn(main, service->download(kModel), [&](Status s) { result = s; });
  ASSERT_TRUE(main.runUntil([&] { return fileWork.pending() > 0; }));
  fileWork.runAll();
  EXPECT_TRUE(exists(modelFile()));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(exists(model_layout::chunkFile(modelFile(), i))) << i;
  EXPECT_FALSE(exists(setAside));
  ASSERT_TRUE(main.runUntil([&] { return result.has_value(); }));
  EXPECT_TRUE(result->ok());
}

// So is what a discarded download saved.
TEST_F(ModelDownloadServiceTest, ADiscardedDownloadsSavedPartIsDeletedOffTheMainThread) {
  HeldExecutor fileWork;
  auto service = std::make_unique<ModelDownloadService>(main, sessions, defaults,
                                                        std::map<WhisperModel, int64_t>{{kModel, kSize}}, &fileWork);
  std::optional<Status> result;
  ASSERT_NO_FATAL_FAILURE(startHeldDownload(*service, result, 64'000));
  service->discardDownload();
  ASSERT_TRUE(main.runUntil([&] { return fileWork.pending() > 0; }));
  fileWork.runAll();
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(exists(model_layout::chunkFile(modelFile(), i))) << i;
  ASSERT_TRUE(main.runUntil([&] { return result.has_value(); }));
  EXPECT_EQ(result->error().code, ModelDownloadService::kCancelled);
  EXPECT_EQ(service->partialProgress(kModel), std::nullopt);
}

TEST_F(ModelDownloadServiceTest, AWrongServerSizeFailsAndLeavesNoModel) {
  server.addRoute(whisperPath(kModel), Route::pattern(kSize + 4096));
  auto service = makeService();
  Status status = run(service->download(kModel));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message,
            "Download failed: The server's file holds " + std::to_string(kSize + 4096) + " bytes, expected " +
                std::to_string(kSize));
  EXPECT_EQ(service->error.get(), status.error().message);
  EXPECT_FALSE(exists(modelFile()));
}

TEST_F(ModelDownloadServiceTest, ChunksLeftBesideAPresentModelAreRemoved) {
  ASSERT_TRUE(ensureDirectory(model_layout::modelsDirectory()).ok());
  ASSERT_TRUE(writeFileAtomically(modelFile(), testing::patternBytes(0, kSize)).ok());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(writeFileAtomically(model_layout::chunkFile(modelFile(), i), "left").ok());
  auto service = makeService();
  ASSERT_TRUE(run(service->download(kModel)).ok());
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(exists(model_layout::chunkFile(modelFile(), i))) << i;
  EXPECT_TRUE(requests().empty());
}

TEST_F(ModelDownloadServiceTest, TwoInstancesShareOneRunOfTheSameModel) {
  auto bootstrapInstance = makeService();
  auto windowInstance = makeService();
  server.setFault(whisperPath(kModel), Fault::pacedBody());
  std::optional<Status> first, second, again;
  spawn(main, bootstrapInstance->download(kModel), [&](Status s) { first = s; });
  server.allowBytes(whisperPath(kModel), 1000);
  ASSERT_TRUE(main.runUntilAdvancing([&] { return bootstrapInstance->downloadedBytes.get() >= 1000; }));
  spawn(main, windowInstance->download(kModel), [&](Status s) { second = s; });
  spawn(main, bootstrapInstance->download(kModel), [&](Status s) { again = s; });
  main.runUntilIdle();
  EXPECT_FALSE(second.has_value()) << "the second caller waits for the running download";
  EXPECT_FALSE(again.has_value());
  EXPECT_FALSE(windowInstance->isDownloading.get());
  server.releasePacing(whisperPath(kModel));
  ASSERT_TRUE(main.runUntil([&] { return first && second && again; }));
  EXPECT_TRUE(first->ok());
  EXPECT_TRUE(second->ok());
  EXPECT_TRUE(again->ok());
  EXPECT_EQ(requests().size(), 4u);
}

// A quit pauses: the download ends as cancelled with no failure said or
// logged, its chunks stay for the next start, and nothing is fetched again
// while the app quits.
TEST_F(ModelDownloadServiceTest, AQuitPausesTheDownloadAndStartsNoOther) {
  auto service = makeService();
  std::optional<Status> result;
  ASSERT_NO_FATAL_FAILURE(startHeldDownload(*service, result, 64'000));
  service->pauseForQuit();
  server.releasePacing(whisperPath(kModel));
  ASSERT_TRUE(main.runUntil([&] { return result.has_value(); }));
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().code, ModelDownloadService::kCancelled);
  EXPECT_EQ(service->error.get().value_or(ModelDownloadService::kPausedText),
            std::string(ModelDownloadService::kPausedText));
  EXPECT_FALSE(service->isDownloading.get());
  EXPECT_FALSE(logs.containsAt(LogLevel::ERROR, "Chunk"));
  EXPECT_FALSE(exists(modelFile()));
  EXPECT_GE(service->partialProgress(kModel)->bytesOnDisk, 64'000);

  server.clearFault(whisperPath(kModel));
  server.clearRequestLog();
  for (const auto model : {kModel, WhisperModel::medium}) {
    Status again = run(service->download(model));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().code, ModelDownloadService::kCancelled);
  }
  EXPECT_TRUE(server.requests().empty());
}

// Another Voxlet on the same home (a second session) downloads the model:
// this one writes nothing, follows the other's progress from its chunk
// files, and is done when the other's file is in place.
TEST_F(ModelDownloadServiceTest, AnotherVoxletsDownloadIsFollowedNotJoined) {
  auto service = makeService();
  std::optional<DownloadLock> other;
  std::optional<Status> result;
  ASSERT_NO_FATAL_FAILURE(startWhileAnotherVoxletDownloads(other, *service, result));
  main.runUntilIdle();
  EXPECT_TRUE(service->isDownloading.get());
  EXPECT_TRUE(logs.contains("[Whisper] Another Voxlet is downloading this model (ggml-large-v3-turbo.bin)"));
  // The other one writes its chunks; this one reads their progress.
  ASSERT_TRUE(writeFileAtomically(model_layout::chunkFile(modelFile(), 2), testing::patternBytes(1'500'000, 300'000)).ok());
  main.advance(std::chrono::seconds(1));
  EXPECT_EQ(service->downloadedBytes.get(), 300'000);
  main.advance(std::chrono::seconds(30));
  EXPECT_FALSE(result.has_value());
  EXPECT_TRUE(requests().empty());
  // The other one is done: its file is the model, untouched by this one.
  ASSERT_TRUE(writeFileAtomically(modelFile(), testing::patternBytes(0, kSize)).ok());
  fs::remove(model_layout::chunkFile(modelFile(), 2));
  other->release();
  main.advance(std::chrono::seconds(1));
  ASSERT_TRUE(main.runUntil([&] { return result.has_value(); }));
  EXPECT_TRUE(result->ok()) << result->error().message;
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(service->isDownloading.get());
  auto bytes = readFile(modelFile());
  ASSERT_TRUE(bytes.ok());
  EXPECT_TRUE(*bytes == testing::patternBytes(0, kSize));
}

// The other Voxlet quits or dies half-way: this one takes over from its
// chunks and fetches only what they miss. Pause stops the wait.
TEST_F(ModelDownloadServiceTest, AnotherVoxletsDownloadIsTakenOverWhenItStops) {
  auto service = makeService();
  std::optional<DownloadLock> other;
  std::optional<Status> result;
  ASSERT_NO_FATAL_FAILURE(startWhileAnotherVoxletDownloads(other, *service, result));
  main.advance(std::chrono::seconds(3));
  // Paused from the row while it waits.
  service->cancelDownload();
  main.advance(std::chrono::seconds(1));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->error().code, ModelDownloadService::kCancelled);
  EXPECT_TRUE(requests().empty());

  ASSERT_TRUE(writeFileAtomically(model_layout::chunkFile(modelFile(), 1), testing::patternBytes(750'000, 200'000)).ok());
  result.reset();
  spawn(main, service->download(kModel), [&](Status s) { result = s; });
  main.advance(std::chrono::seconds(2));
  EXPECT_TRUE(requests().empty());
  other.reset();  // released as by the other process's end
  main.advance(std::chrono::seconds(1));
  ASSERT_TRUE(main.runUntil([&] { return result.has_value(); }));
  ASSERT_TRUE(result->ok()) << result->error().message;
  int64_t fetched = 0;
  for (const auto& r : requests()) fetched += r.bodyBytesSent;
  EXPECT_EQ(fetched, kSize - 200'000);
  auto bytes = readFile(modelFile());
  ASSERT_TRUE(bytes.ok());
  EXPECT_TRUE(*bytes == testing::patternBytes(0, kSize));
  EXPECT_FALSE(exists(DownloadLock::lockFile(modelFile())));
}

TEST_F(ModelDownloadServiceTest, TextsAndPartialProgress) {
  auto service = makeService();
  struct SizeCase {
    int64_t downloaded, total;
    std::string text;
  };
  for (const auto& c : std::vector<SizeCase>{{5'300'000, 0, "5.3 MB"}, {812'119'266, 1'624'238'531, "812.1 MB / 1.62 GB"}, {24'900'000, 1'624'238'531, "24.9 MB / 1.62 GB"}}) {
    service->downloadedBytes = c.downloaded;
    service->totalBytes = c.total;
    EXPECT_EQ(service->sizeString(), c.text);
  }
  for (const auto& [seconds, text] : std::vector<std::pair<int, std::string>>{{0, "0:00"}, {75, "1:15"}, {3725, "62:05"}}) {
    service->elapsedSeconds = seconds;
    EXPECT_EQ(service->elapsedTimeString(), text);
  }

  ModelDownloadService real(main, sessions, defaults);
  EXPECT_EQ(real.partialProgress(kModel), std::nullopt);
  ASSERT_TRUE(ensureDirectory(model_layout::modelsDirectory()).ok());
  // Sparse chunk files: only their sizes matter.
  for (int i = 0; i < 2; ++i) {
    const auto path = model_layout::chunkFile(modelFile(), i);
    ASSERT_TRUE(writeFileAtomically(path, "").ok());
    fs::resize_file(path, 406'059'632);
  }
  EXPECT_EQ(real.partialProgress(kModel),
            (ModelDownloadService::PartialProgress{812'119'264, 1'624'238'531, 49}));
  EXPECT_EQ(real.partialProgress(WhisperModel::medium), std::nullopt) << "another model's chunks are never read";
}

// A kill during the merge leaves chunk 0 grown by the chunks appended to it:
// each chunk counts only up to its range, so what is saved never reads above
// the whole ("111%", "1.71 GB / 1.53 GB saved").
TEST_F(ModelDownloadServiceTest, ASavedPartNeverReadsAboveTheWhole) {
  ModelDownloadService real(main, sessions, defaults);
  const auto file = model_layout::whisperModelFile(WhisperModel::medium);
  ASSERT_TRUE(ensureDirectory(model_layout::modelsDirectory()).ok());
  const auto ranges = cutRanges(1'533'774'781, 4);
  const std::vector<int64_t> sizes = {ranges[0].length() + ranges[1].length() + 172'000'000, ranges[1].length(),
                                      ranges[2].length(), ranges[3].length()};
  for (int i = 0; i < 4; ++i) {
    const auto path = model_layout::chunkFile(file, i);
    ASSERT_TRUE(writeFileAtomically(path, "").ok());
    fs::resize_file(path, sizes[static_cast<size_t>(i)]);
  }
  const auto saved = real.partialProgress(WhisperModel::medium);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, (ModelDownloadService::PartialProgress{1'533'774'781, 1'533'774'781, 100}));
  EXPECT_EQ(ModelDownloadService::savedString(*saved), "Paused \u00b7 1.53 GB / 1.53 GB saved");
}

TEST_F(ModelDownloadServiceTest, ElapsedTimeFollowsTheClockWhileDownloading) {
  auto service = makeService();
  server.setFault(whisperPath(kModel), Fault::pacedBody());
  std::optional<Status> result;
  spawn(main, service->download(kModel), [&](Status s) { result = s; });
  ASSERT_TRUE(main.runUntil([&] { return service->isDownloading.get(); }));
  main.advance(std::chrono::milliseconds(75'500));
  EXPECT_EQ(service->elapsedTimeString(), "1:15");
  server.releasePacing(whisperPath(kModel));
  ASSERT_TRUE(main.runUntil([&] { return result.has_value(); }));
  EXPECT_TRUE(result->ok());
  EXPECT_EQ(service->downloadStartTime.get(), std::nullopt);
  EXPECT_EQ(service->elapsedSeconds.get(), 75) << "keeps its last value";
}

}  // namespace
}  // namespace voxlet
