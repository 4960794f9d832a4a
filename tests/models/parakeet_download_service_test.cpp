// The Parakeet download over a loopback hub: the NeMo checkpoint of a
// generated model in four ranges, its size asked of the server, resumed from
// chunk files, converted once into the engine's file.

#include "models/parakeet_download_service.h"

#include <fstream>
#include <sstream>

#include "core/text_rules.h"
#include "crash_snapshot.h"
#include "download_test_fixture.h"
#include "models/free_space.h"
#include "support/file_size_limit.h"
#include "models/nemo/parakeet_nemo_converter.h"
#include "support/held_executor.h"
#include "support/nemo_checkpoint_writer.h"
#include "support/parakeet_model_generator.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackHttpServer;
using Fault = LoopbackHttpServer::Fault;
using Route = LoopbackHttpServer::Route;

constexpr const char* kPath = "/nvidia/parakeet-tdt-0.6b-v3/resolve/main/parakeet-tdt-0.6b-v3.nemo";

std::string bytesOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ParakeetDownloadServiceTest : public DownloadFixture {
 protected:
  ParakeetDownloadServiceTest() {
    const fs::path scratch = home.path() / "scratch";
    fs::create_directories(scratch);
    generated = scratch / "generated.bin";
    testing::ParakeetModelShape shape;
    shape.ftype = 1;  // f16 matrices
    EXPECT_TRUE(testing::writeParakeetModel(generated, shape));
    testing::NemoWriteOptions options;
    options.halfStorages = false;
    EXPECT_TRUE(testing::writeParakeetNemo(generated, scratch / "model.nemo", options));
    checkpoint = bytesOf(scratch / "model.nemo");
    server.addRoute(kPath, Route::bytes(checkpoint));
  }

  std::unique_ptr<ParakeetDownloadService> makeService() {
    return std::make_unique<ParakeetDownloadService>(main, sessions, defaults);
  }
  // The checkpoint converted as the download converts it: 8-bit matrices.
  std::string convertedExpectation() const {
    const fs::path expected = home.path() / "scratch" / "expected.bin";
    ParakeetConversionOptions options;
    options.matrices = ParakeetConversionOptions::Matrices::q8_0;
    if (!fs::exists(expected) && !convertParakeetNemo(home.path() / "scratch" / "model.nemo", expected, options).ok())
      return "<not converted>";
    return bytesOf(expected);
  }
  std::vector<LoopbackHttpServer::RequestRecord> requests() const { return server.requestsFor(kPath); }
  static bool anyCheckpointFileLeft() {
    for (int i = 0; i < 4; ++i)
      if (exists(model_layout::chunkFile(model_layout::parakeetCheckpointFile(), i))) return true;
    return exists(model_layout::parakeetCheckpointFile()) || exists(model_layout::parakeetCheckpointSizeFile());
  }

  fs::path generated;
  std::string checkpoint;
};

TEST_F(ParakeetDownloadServiceTest, DownloadsInRangesConvertsAndKeepsOnlyTheModel) {
  EXPECT_EQ(parakeetCheckpointURL(defaults), server.url(kPath));
  auto service = makeService();
  std::vector<bool> converting;
  auto s = service->isConverting.subscribe([&](const bool& v) { converting.push_back(v); });
  Status status = run(service->download());
  ASSERT_TRUE(status.ok()) << status.error().message;
  main.runUntilIdle();

  EXPECT_TRUE(bytesOf(model_layout::parakeetModelFile()) == convertedExpectation());
  EXPECT_FALSE(anyCheckpointFileLeft());
  const auto log = requests();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].method, "HEAD");
  for (size_t i = 1; i < log.size(); ++i) EXPECT_TRUE(log[i].range().has_value());
  EXPECT_EQ(service->totalBytes.get(), static_cast<int64_t>(checkpoint.size()));
  EXPECT_EQ(service->downloadedBytes.get(), static_cast<int64_t>(checkpoint.size()));
  EXPECT_DOUBLE_EQ(service->progress.get(), 1.0);
  EXPECT_EQ(converting, (std::vector<bool>{true, false}));
  EXPECT_FALSE(service->isDownloading.get());
  EXPECT_EQ(service->error.get(), std::nullopt);
  EXPECT_TRUE(logs.contains("[Whisper] [Parakeet] Merging 4 chunks..."));
  EXPECT_TRUE(logs.contains("[Whisper] [Parakeet] Model saved to: " + model_layout::parakeetModelFile().string()));

  server.clearRequestLog();
  ASSERT_TRUE(run(service->download()).ok());
  EXPECT_TRUE(requests().empty());
}

// At loopback speed the checkpoint arrives in hundreds of blocks; the views
// hear of its bytes a bounded number of times (the clock stands still here:
// once at the start and once as each range ends), and of all of them.
TEST_F(ParakeetDownloadServiceTest, ProgressIsPublishedAtABoundedRate) {
  auto service = makeService();
  int downloading = 0;
  auto s = service->pipelineProgress().subscribe([&](const ModelPipelineProgress& now) {
    if (now.stage == ModelPipelineStage::downloading && now.downloadedBytes > 0) ++downloading;
  });
  ASSERT_GT(checkpoint.size(), 40u * 16384) << "enough blocks to tell";
  ASSERT_TRUE(run(service->download()).ok());
  EXPECT_LE(downloading, 1 + 4);
  EXPECT_EQ(service->downloadedBytes.get(), static_cast<int64_t>(checkpoint.size()));
}

// The checkpoint's size as the server reports it, its merge and its
// conversion do not fit: refused before a range is asked for. A disk that
// fills up during the download (a file size limit here) has it remove what
// it wrote, and the panel says so.
TEST_F(ParakeetDownloadServiceTest, ADownloadWithoutRoomIsRefusedOrRemovesWhatItWrote) {
  auto service = makeService();
  {
    ScopedFreeSpaceQuery full([&](const fs::path&) { return std::optional<int64_t>(checkpoint.size()); });
    const Status status = run(service->download());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code, kDownloadNoSpace);
    EXPECT_TRUE(status.error().message.starts_with("No space left for the Parakeet download: it needs "))
        << status.error().message;
    for (const auto& request : requests()) EXPECT_EQ(request.method, "HEAD");
    EXPECT_EQ(service->pipelineProgress().get().stage, ModelPipelineStage::failed);
  }
  {
    testing::ScopedFileSizeLimit limit(100'000);
    const Status status = run(service->download());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code, kDownloadRanOutOfSpace);
  }
  const std::string said =
      "No space left on the disk for the Parakeet download: what it had written was removed. Free some space, then "
      "try again.";
  EXPECT_EQ(service->error.get(), said);
  EXPECT_EQ(service->pipelineProgress().get().error, said);
  EXPECT_FALSE(anyCheckpointFileLeft());
  EXPECT_FALSE(service->savedPart().has_value());
}

TEST_F(ParakeetDownloadServiceTest, AnInterruptedDownloadResumesFromItsChunks) {
  auto service = makeService();
  // The HEAD, then one range request cut off.
  server.setFault(kPath, Fault::dropAfter(40'000).times(2));
  ASSERT_FALSE(run(service->download()).ok());
  EXPECT_FALSE(exists(model_layout::parakeetModelFile()));
  int64_t onDisk = 0;
  for (int i = 0; i < 4; ++i) onDisk += chunkFileSize(model_layout::chunkFile(model_layout::parakeetCheckpointFile(), i));
  EXPECT_GT(onDisk, 0);
  // What is kept reads from the files alone.
  const auto saved = service->savedPart();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->bytesOnDisk, onDisk);
  EXPECT_EQ(saved->totalBytes, static_cast<int64_t>(checkpoint.size()));

  server.clearFault(kPath);
  server.clearRequestLog();
  Status status = run(service->download());
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_TRUE(logs.contains("[Whisper] [Parakeet] Resuming from " + formatBytes(onDisk, SmallestByteUnit::kilobytes)));
  int64_t fetched = 0;
  for (const auto& r : requests()) fetched += r.bodyBytesSent;
  EXPECT_EQ(fetched, static_cast<int64_t>(checkpoint.size()) - onDisk);
  EXPECT_TRUE(bytesOf(model_layout::parakeetModelFile()) == convertedExpectation());
  EXPECT_FALSE(anyCheckpointFileLeft());
}

// Cancel on a stopped download deletes what it kept; the next run starts
// from the first byte.
TEST_F(ParakeetDownloadServiceTest, AStoppedDownloadsSavedPartCanBeDiscarded) {
  auto service = makeService();
  EXPECT_FALSE(service->savedPart().has_value());
  server.setFault(kPath, Fault::dropAfter(40'000).times(2));
  ASSERT_FALSE(run(service->download()).ok());
  ASSERT_TRUE(service->savedPart().has_value());
  service->discardDownload();
  EXPECT_FALSE(service->savedPart().has_value());
  EXPECT_FALSE(anyCheckpointFileLeft());
  EXPECT_EQ(service->error.get(), std::nullopt);
  EXPECT_EQ(service->pipelineProgress().get().stage, ModelPipelineStage::idle);

  server.clearRequestLog();
  ASSERT_TRUE(run(service->download()).ok());
  int64_t fetched = 0;
  for (const auto& r : requests()) fetched += r.bodyBytesSent;
  EXPECT_EQ(fetched, static_cast<int64_t>(checkpoint.size()));
}

TEST_F(ParakeetDownloadServiceTest, SizesThatDisagreeAreNeverStitchedTogether) {
  auto service = makeService();
  // The server names one size and serves ranges of another.
  server.setFault(kPath, Fault::reportingSize(static_cast<int64_t>(checkpoint.size()) + 10).times(1));
  Status status = run(service->download());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message.rfind("Cannot download parakeet-tdt-0.6b-v3.nemo: The server's file holds " +
                                             std::to_string(checkpoint.size()) +
                                             " bytes, expected " + std::to_string(checkpoint.size() + 10),
                                         0),
            0u)
      << status.error().message;
  EXPECT_EQ(service->error.get(), status.error().message);
  EXPECT_FALSE(exists(model_layout::parakeetModelFile()));

  // Chunks of a file of another size, left by an earlier run, are dropped:
  // the server's file changed, and the download starts over.
  fs::create_directories(model_layout::parakeetDirectory());
  std::ofstream(model_layout::parakeetCheckpointSizeFile()) << (checkpoint.size() + 10) << "\n";
  std::ofstream(model_layout::chunkFile(model_layout::parakeetCheckpointFile(), 0)) << std::string(5000, 'x');
  status = run(service->download());
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_TRUE(logs.contains("[Parakeet] parakeet-tdt-0.6b-v3.nemo changed on the server (" +
                            std::to_string(checkpoint.size() + 10) + " bytes -> " + std::to_string(checkpoint.size()) +
                            " bytes, ETag \"v1\"); its partial download is discarded"));
  EXPECT_TRUE(bytesOf(model_layout::parakeetModelFile()) == convertedExpectation());
}

TEST_F(ParakeetDownloadServiceTest, RefusedAndOfflineDownloadsFailClearly) {
  auto service = makeService();
  server.setFault(kPath, Fault::httpStatus(404));
  Status status = run(service->download());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "Cannot download parakeet-tdt-0.6b-v3.nemo: HTTP 404");

  server.setFault(kPath, Fault::ignoringRange());
  status = run(service->download());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "Cannot download parakeet-tdt-0.6b-v3.nemo: The server ignored the byte range (HTTP 200)");

  defaults.set(kModelHubBaseURLKey, "http://127.0.0.1:9");
  status = run(service->download());
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().message.find("connect"), std::string::npos) << status.error().message;
  EXPECT_FALSE(exists(model_layout::parakeetModelFile()));
}

TEST_F(ParakeetDownloadServiceTest, AnUnusableCheckpointIsDeletedAFullDiskKeepsIt) {
  // A checkpoint whose pickle calls os.system: refused, deleted, fetched afresh next time.
  const std::string hostile = testing::tarArchive(
      {{"model_config.yaml", "encoder: {}\n"},
       {"model_weights.ckpt",
        testing::storedZip({{"archive/data.pkl", testing::PickleWriter().global("os", "system").finish()}})}});
  server.addRoute(kPath, Route::bytes(hostile));
  auto service = makeService();
  Status status = run(service->download());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message.rfind("Cannot convert the Parakeet checkpoint: ", 0), 0u) << status.error().message;
  EXPECT_FALSE(exists(model_layout::parakeetModelFile()));
  EXPECT_FALSE(anyCheckpointFileLeft());

  // A checkpoint that cannot be converted for a file error here stays, and
  // the next run converts it without a download.
  server.addRoute(kPath, Route::bytes(checkpoint));
  fs::create_directories(model_layout::parakeetDirectory());
  fs::create_directory(model_layout::parakeetDirectory() / ".ggml-parakeet-tdt-0.6b-v3.bin.converting");
  status = run(service->download());
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(exists(model_layout::parakeetCheckpointFile()));
  fs::remove(model_layout::parakeetDirectory() / ".ggml-parakeet-tdt-0.6b-v3.bin.converting");
  server.clearRequestLog();
  status = run(service->download());
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(anyCheckpointFileLeft());
}

// A kill during the conversion (a logout, the out-of-memory killer) leaves
// its marker: the next start converts the kept checkpoint again instead of
// fetching it anew. A kill just after the model went into place leaves the
// checkpoint, which the next start removes.
TEST_F(ParakeetDownloadServiceTest, AKillDuringTheConversionCostsNoNewDownload) {
  struct Case {
    std::string point;
    bool convertsAgain;
  };
  for (const Case& c : {Case{"converting", true}, Case{"converted", false}}) {
    SCOPED_TRACE(c.point);
    fs::remove_all(model_layout::modelsDirectory());
    {
      testing::CrashSnapshot kill(model_layout::modelsDirectory(), c.point, home.path() / "killed");
      ASSERT_TRUE(run(makeService()->download()).ok());
      ASSERT_TRUE(kill.taken());
      kill.restore();
    }
    EXPECT_TRUE(exists(model_layout::parakeetCheckpointFile()));

    server.clearRequestLog();
    testing::LogCapture caseLogs;
    Status status = run(makeService()->download());
    ASSERT_TRUE(status.ok()) << status.error().message;
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(caseLogs.containsAt(LogLevel::WARN, "The last conversion of the Parakeet checkpoint never finished"),
              c.convertsAgain);
    EXPECT_EQ(bytesOf(model_layout::parakeetModelFile()), convertedExpectation());
    EXPECT_FALSE(anyCheckpointFileLeft());
    EXPECT_FALSE(exists(model_layout::parakeetDirectory() / ".conversion-started.ggml-parakeet-tdt-0.6b-v3.bin"));
  }
}

// A quit while the checkpoint converts: the conversion stops at its next
// step, the run ends as paused (no failure), no model file or temporary is
// left, and the checkpoint stays; the next start converts it without a
// download and removes it.
TEST_F(ParakeetDownloadServiceTest, AQuitStopsTheConversionAndTheNextStartFinishesIt) {
  testing::HeldExecutor fileWork;
  auto service = std::make_unique<ParakeetDownloadService>(main, sessions, defaults, &fileWork);
  std::optional<Status> result;
  spawn(main, service->download(), [&](Status s) { result = s; });
  // The merge, then the conversion, each held until the test runs it.
  ASSERT_TRUE(main.runUntil([&] { return !fileWork.held.empty(); }));
  fileWork.runAll();
  ASSERT_TRUE(main.runUntil([&] { return !fileWork.held.empty() && service->isConverting.get(); }));
  service->pauseForQuit();
  fileWork.runAll();
  ASSERT_TRUE(main.runUntil([&] { return result.has_value(); }));
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().code, kChunkErrorPaused) << result->error().message;
  EXPECT_EQ(service->error.get(), std::nullopt);
  EXPECT_FALSE(service->isConverting.get());
  EXPECT_FALSE(logs.containsAt(LogLevel::ERROR, "Parakeet"));
  EXPECT_FALSE(exists(model_layout::parakeetModelFile()));
  EXPECT_FALSE(exists(model_layout::parakeetDirectory() / ".ggml-parakeet-tdt-0.6b-v3.bin.converting"));
  EXPECT_TRUE(exists(model_layout::parakeetCheckpointFile()));
  // Nothing starts again while the app quits.
  server.clearRequestLog();
  Status again = run(service->download());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, kChunkErrorPaused);
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(fileWork.held.empty());

  service.reset();
  Status next = run(makeService()->download());
  ASSERT_TRUE(next.ok()) << next.error().message;
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(bytesOf(model_layout::parakeetModelFile()), convertedExpectation());
  EXPECT_FALSE(anyCheckpointFileLeft());
}

// A quit while the checkpoint downloads pauses it: no failure, the chunks
// stay, and the next start resumes from them.
TEST_F(ParakeetDownloadServiceTest, AQuitPausesTheDownloadWithoutAFailure) {
  server.setFault(kPath, Fault::pacedBody());
  auto service = makeService();
  std::optional<Status> result;
  spawn(main, service->download(), [&](Status s) { result = s; });
  server.allowBytes(kPath, 50'000);
  ASSERT_TRUE(main.runUntil([&] { return service->downloadedBytes.get() >= 50'000; }));
  service->pauseForQuit();
  server.releasePacing(kPath);
  ASSERT_TRUE(main.runUntil([&] { return result.has_value(); }));
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().code, kChunkErrorPaused);
  EXPECT_EQ(service->error.get(), std::nullopt);
  EXPECT_EQ(service->pipelineProgress().get().stage, ModelPipelineStage::idle);
  EXPECT_FALSE(logs.containsAt(LogLevel::ERROR, "Parakeet"));
  const auto saved = service->savedPart();
  ASSERT_TRUE(saved.has_value());
  EXPECT_GE(saved->bytesOnDisk, 50'000);

  service.reset();
  server.clearFault(kPath);
  server.clearRequestLog();
  Status next = run(makeService()->download());
  ASSERT_TRUE(next.ok()) << next.error().message;
  int64_t fetched = 0;
  for (const auto& r : requests()) fetched += r.bodyBytesSent;
  EXPECT_EQ(fetched, static_cast<int64_t>(checkpoint.size()) - saved->bytesOnDisk);
  EXPECT_EQ(bytesOf(model_layout::parakeetModelFile()), convertedExpectation());
}

// A quit or a kill just after the model went into place leaves its marker and
// checkpoint beside it: the start removes them whichever road then loads the
// model (the engine skips the download when the file is there).
TEST_F(ParakeetDownloadServiceTest, LeftoversBesideAConvertedModelGoAtTheStart) {
  {
    testing::CrashSnapshot kill(model_layout::modelsDirectory(), "converted", home.path() / "killed");
    ASSERT_TRUE(run(makeService()->download()).ok());
    ASSERT_TRUE(kill.taken());
    kill.restore();
  }
  const fs::path marker = model_layout::parakeetDirectory() / ".conversion-started.ggml-parakeet-tdt-0.6b-v3.bin";
  ASSERT_TRUE(exists(marker));
  ASSERT_TRUE(exists(model_layout::parakeetCheckpointFile()));
  auto service = std::make_unique<ParakeetDownloadService>(main, sessions, defaults, &main);
  service->removeLeftovers();
  main.runUntilIdle();
  EXPECT_FALSE(exists(marker));
  EXPECT_FALSE(anyCheckpointFileLeft());
  EXPECT_EQ(bytesOf(model_layout::parakeetModelFile()), convertedExpectation());
}

// Another Voxlet on the same home converts or downloads Parakeet: this one
// touches none of its files and is done when the other's model is in place.
TEST_F(ParakeetDownloadServiceTest, AnotherVoxletsRunIsWaitedForNotJoined) {
  ASSERT_TRUE(ensureDirectory(model_layout::parakeetDirectory()).ok());
  auto other = DownloadLock::tryAcquire(model_layout::parakeetModelFile());
  ASSERT_TRUE(other.ok() && other->has_value());
  const fs::path chunk = model_layout::chunkFile(model_layout::parakeetCheckpointFile(), 0);
  ASSERT_TRUE(writeFileAtomically(chunk, "the other's bytes").ok());
  auto service = makeService();
  std::optional<Status> result;
  spawn(main, service->download(), [&](Status s) { result = s; });
  main.advance(std::chrono::seconds(5));
  EXPECT_FALSE(result.has_value());
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(bytesOf(chunk), "the other's bytes");
  EXPECT_TRUE(logs.contains("[Parakeet] Another Voxlet is downloading this model"));
  // Pause, or discarding the saved part, leaves the other's files alone.
  service->discardDownload();
  main.advance(std::chrono::seconds(1));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->error().code, kChunkErrorPaused);
  service->discardDownload();
  EXPECT_EQ(bytesOf(chunk), "the other's bytes");

  result.reset();
  spawn(main, service->download(), [&](Status s) { result = s; });
  main.advance(std::chrono::seconds(2));
  ASSERT_TRUE(convertParakeetNemo(home.path() / "scratch" / "model.nemo", model_layout::parakeetModelFile(), {}).ok());
  fs::remove(chunk);
  other->reset();
  main.advance(std::chrono::seconds(1));
  ASSERT_TRUE(main.runUntil([&] { return result.has_value(); }));
  EXPECT_TRUE(result->ok()) << result->error().message;
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace voxlet
