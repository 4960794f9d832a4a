#include <gmock/gmock.h>

#include "llm_service_fixture.h"
#include "models/free_space.h"
#include "models/model_hosts.h"
#include "platform/linux/net/curl_url_session.h"
#include "support/file_size_limit.h"
#include "support/loopback_http_server.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackHttpServer;
using Fault = LoopbackHttpServer::Fault;
using Route = LoopbackHttpServer::Route;
using ::testing::ElementsAre;

// The nine files at a size a test can serve many times over.
const std::vector<LLMModelFile> kFiles = {
    {"config.json", 937},          {"model.safetensors", 300'000}, {"model.safetensors.index.json", 4'973},
    {"tokenizer.json", 114'226},   {"tokenizer_config.json", 9'706}, {"added_tokens.json", 707},
    {"merges.txt", 16'718},        {"special_tokens_map.json", 613}, {"vocab.json", 27'768}};

int64_t totalSize() {
  int64_t sum = 0;
  for (const auto& f : kFiles) sum += f.expectedBytes;
  return sum;
}

std::string routeOf(const std::string& name) { return "/mlx-community/Qwen3-1.7B-4bit/resolve/main/" + name; }

class LLMDownloadTest : public LLMServiceFixture {
 protected:
  LLMDownloadTest() {
    sessions = CurlUrlSession::factory();
    defaults.set(kModelHubBaseURLKey, server.baseUrl());
    for (const auto& f : kFiles) server.addRoute(routeOf(f.name), Route::pattern(f.expectedBytes));
    LLMServiceOptions options;
    options.requiredFiles = kFiles;
    options.temporaryDirectory = temp.path();
    service = makeService(runtime, std::move(options));
  }

  fs::path fileOf(const std::string& name) const { return service->modelDirectory() / name; }
  bool hasContent(const std::string& name, int64_t size) const {
    auto bytes = readFile(fileOf(name));
    return bytes.ok() && *bytes == testing::patternBytes(0, size);
  }
  void placeFile(const std::string& name, int64_t size) {
    ASSERT_TRUE(ensureDirectory(service->modelDirectory()).ok());
    ASSERT_TRUE(writeFileAtomically(fileOf(name), testing::patternBytes(0, size)).ok());
  }
  bool temporaryFolderIsEmpty() const { return fs::is_empty(temp.path()); }

  testing::TempDir temp;
  LoopbackHttpServer server;
  std::unique_ptr<LLMService> service;
};

TEST_F(LLMDownloadTest, CompleteFilesAreNotFetchedAgain) {
  for (const auto& f : kFiles) placeFile(f.name, f.expectedBytes);
  std::vector<std::string> progress;
  std::vector<double> fileProgress;
  auto a = service->loadingProgress.subscribe([&](const std::string& v) { progress.push_back(v); });
  auto b = service->currentFileProgress.subscribe([&](const double& v) { fileProgress.push_back(v); });

  ASSERT_TRUE(run(service->downloadModel()).ok());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_THAT(progress, ElementsAre("Preparing download...", "Download complete", "Loading model...", ""));
  EXPECT_EQ(std::count(fileProgress.begin(), fileProgress.end(), 1.0), 9);
  EXPECT_DOUBLE_EQ(service->downloadProgress.get(), 1.0);
  EXPECT_EQ(service->downloadedBytes.get(), totalSize());
  EXPECT_EQ(service->totalBytes.get(), totalSize());
  EXPECT_EQ(service->totalFiles.get(), 9);
  EXPECT_EQ(service->currentFileName.get(), "");
  EXPECT_EQ(service->currentFileIndex.get(), 0);
  EXPECT_TRUE(service->isLoaded.get());
  EXPECT_FALSE(service->isLoading.get());
  EXPECT_TRUE(logs.contains("[LLM] All files downloaded"));
}

TEST_F(LLMDownloadTest, FetchesMissingAndShortFilesThenLoads) {
  placeFile("config.json", 937 + 63);     // larger than expected: kept, counted as it is
  placeFile("merges.txt", 16'718 / 2);    // short: fetched again
  std::vector<int> indexes;
  auto s = service->currentFileIndex.subscribe([&](const int& v) { indexes.push_back(v); });

  ASSERT_TRUE(run(service->downloadModel()).ok());
  EXPECT_THAT(indexes, ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9, 0));
  EXPECT_TRUE(server.requestsFor(routeOf("config.json")).empty());
  for (const auto& f : kFiles) {
    if (f.name == "config.json") continue;
    EXPECT_EQ(server.requestsFor(routeOf(f.name)).size(), 1u) << f.name;
    EXPECT_TRUE(hasContent(f.name, f.expectedBytes)) << f.name;
  }
  EXPECT_EQ(service->downloadedBytes.get(), totalSize() + 63);
  EXPECT_GT(service->downloadProgress.get(), 1.0);  // not clamped
  EXPECT_TRUE(logs.contains("[LLM] Downloading (2/9): model.safetensors"));
  EXPECT_TRUE(logs.contains("[LLM] Downloading (7/9): merges.txt"));
  EXPECT_TRUE(service->isModelDownloaded());
  EXPECT_TRUE(service->isLoaded.get());
  EXPECT_TRUE(temporaryFolderIsEmpty());
}

// The weights come in many blocks at loopback speed: the views hear of the
// transfer a bounded number of times (the clock stands still here: at its
// first block and at its end), the last time whole.
TEST_F(LLMDownloadTest, TransferProgressIsPublishedAtABoundedRate) {
  std::vector<std::string> told;
  auto s = service->loadingProgress.subscribe([&](const std::string& v) {
    if (v.starts_with("model.safetensors: ")) told.push_back(v);
  });
  ASSERT_TRUE(run(service->downloadModel()).ok());
  ASSERT_FALSE(told.empty());
  EXPECT_LE(told.size(), 2u);
  EXPECT_EQ(told.back(), "model.safetensors: 300.0 KB / 300.0 KB");
}

// The files still to come do not fit: refused before one is asked for. A
// disk that fills up during a transfer (a file size limit here) has the
// partial file and what would resume it removed, and says so.
TEST_F(LLMDownloadTest, ADownloadWithoutRoomIsRefusedOrRemovesWhatItWrote) {
  {
    ScopedFreeSpaceQuery full([](const fs::path&) { return std::optional<int64_t>(1'000); });
    const Status status = run(service->downloadModel());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code, kDownloadNoSpace);
    EXPECT_TRUE(status.error().message.starts_with("No space left for the language model download: it needs "))
        << status.error().message;
    EXPECT_EQ(service->error.get(), status.error().message);
    EXPECT_TRUE(server.requests().empty());
  }
  {
    testing::ScopedFileSizeLimit limit(100'000);
    const Status status = run(service->downloadModel());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code, kDownloadRanOutOfSpace);
  }
  EXPECT_EQ(service->error.get(),
            "No space left on the disk for the language model download: what it had written was removed. Free some "
            "space, then try again.");
  EXPECT_TRUE(temporaryFolderIsEmpty());
  EXPECT_FALSE(fs::exists(service->resumeDataPath("model.safetensors")));
  EXPECT_FALSE(fs::exists(fileOf("model.safetensors")));
}

TEST_F(LLMDownloadTest, InterruptedTransferResumesFromItsResumeData) {
  server.setFault(routeOf("model.safetensors"), Fault::dropAfter(120'000).times(1));
  Status first = run(service->downloadModel());
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(service->error.get(), first.error().message);
  EXPECT_FALSE(service->isLoading.get());
  EXPECT_EQ(service->currentFileName.get(), "");
  EXPECT_TRUE(exists(fileOf("config.json")));
  EXPECT_FALSE(exists(fileOf("model.safetensors")));
  EXPECT_TRUE(exists(service->resumeDataPath("model.safetensors")));
  EXPECT_EQ(service->resumeDataPath("model.safetensors").filename(), ".model.safetensors.resume");
  EXPECT_TRUE(logs.contains("[LLM] Saved resume data for model.safetensors"));
  EXPECT_FALSE(service->isModelDownloaded());
  EXPECT_FALSE(service->isLoaded.get());

  server.clearRequestLog();
  ASSERT_TRUE(run(service->downloadModel()).ok());
  EXPECT_TRUE(logs.contains("[LLM] Resuming download for model.safetensors..."));
  const auto resumed = server.requestsFor(routeOf("model.safetensors"));
  ASSERT_EQ(resumed.size(), 1u);
  // The session keeps what reached the disk before the drop: up to the 120,000 sent.
  const std::string range = resumed[0].range().value_or("");
  ASSERT_EQ(range.rfind("bytes=", 0), 0u) << range;
  const int64_t offset = std::stoll(range.substr(6));
  EXPECT_GT(offset, 0);
  EXPECT_LE(offset, 120'000);
  EXPECT_EQ(resumed[0].bodyBytesSent, 300'000 - offset);
  EXPECT_TRUE(server.requestsFor(routeOf("config.json")).empty());
  EXPECT_TRUE(hasContent("model.safetensors", 300'000));
  EXPECT_FALSE(exists(service->resumeDataPath("model.safetensors")));
  EXPECT_TRUE(service->isLoaded.get());
  EXPECT_EQ(service->error.get(), std::nullopt);
}

// A quit stops the transfer with its resume data on disk by the time the
// quit goes on (the main loop may not turn again), tells no failure, and
// starts no download; the next start goes on from there.
TEST_F(LLMDownloadTest, AQuitSavesTheTransfersResumeDataAndTheNextStartGoesOn) {
  server.setFault(routeOf("model.safetensors"), Fault::pacedBody());
  std::optional<Status> result;
  spawn(main, service->downloadModel(), [&](Status s) { result = s; });
  server.allowBytes(routeOf("model.safetensors"), 100'000);
  ASSERT_TRUE(main.runUntil([&] {
    return service->currentFileName.get() == "model.safetensors" && service->currentFileProgress.get() > 0.0;
  }));
  service->pauseForQuit();
  EXPECT_TRUE(exists(service->resumeDataPath("model.safetensors")));
  server.releasePacing(routeOf("model.safetensors"));
  ASSERT_TRUE(main.runUntil([&] { return result.has_value(); }));
  EXPECT_FALSE(result->ok());
  EXPECT_EQ(service->error.get(), std::nullopt);
  EXPECT_FALSE(logs.containsAt(LogLevel::ERROR, "[LLM]"));
  server.clearRequestLog();
  EXPECT_FALSE(run(service->downloadModel()).ok());
  EXPECT_TRUE(server.requests().empty());

  server.clearFault(routeOf("model.safetensors"));
  LLMServiceOptions options;
  options.requiredFiles = kFiles;
  options.temporaryDirectory = temp.path();
  auto next = makeService(runtime, std::move(options));
  ASSERT_TRUE(run(next->downloadModel()).ok()) << next->error.get().value_or("");
  const auto resumed = server.requestsFor(routeOf("model.safetensors"));
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_TRUE(resumed[0].range().has_value());
  EXPECT_TRUE(hasContent("model.safetensors", 300'000));
}

TEST_F(LLMDownloadTest, RefusedOrWrongSizedFilesNeverBecomeModelFiles) {
  struct Case {
    const char* name;
    std::function<void()> breakServer;
    std::string file;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"404", [&] { server.setFault(routeOf("tokenizer.json"), Fault::httpStatus(404)); }, "tokenizer.json",
       "Download failed: HTTP 404"},
      {"500", [&] { server.setFault(routeOf("vocab.json"), Fault::httpStatus(500)); }, "vocab.json",
       "Download failed: HTTP 500"},
      {"short", [&] { server.addRoute(routeOf("merges.txt"), Route::pattern(16'000)); }, "merges.txt",
       "Download failed: merges.txt has 16000 bytes instead of 16718"},
      {"long", [&] { server.addRoute(routeOf("added_tokens.json"), Route::bytes(std::string(900, '{'))); },
       "added_tokens.json", "Download failed: added_tokens.json has 900 bytes instead of 707"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.breakServer();
    fs::remove(fileOf(c.file));  // an earlier case may have fetched it
    Status status = run(service->downloadModel());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message, c.error);
    EXPECT_EQ(status.error().code, LLMService::kDownloadFailed);
    EXPECT_EQ(service->error.get(), c.error);
    EXPECT_FALSE(exists(fileOf(c.file)));
    EXPECT_FALSE(exists(service->resumeDataPath(c.file)));
    EXPECT_FALSE(service->isModelDownloaded());
    EXPECT_FALSE(service->isLoaded.get());
    EXPECT_FALSE(service->isLoading.get());
    EXPECT_TRUE(temporaryFolderIsEmpty());
    // Mend the server for the next case.
    server.clearFault(routeOf(c.file));
    const auto& expected = *std::find_if(kFiles.begin(), kFiles.end(), [&](const auto& f) { return f.name == c.file; });
    server.addRoute(routeOf(c.file), Route::pattern(expected.expectedBytes));
  }
  ASSERT_TRUE(run(service->downloadModel()).ok());
  EXPECT_TRUE(service->isLoaded.get());
}

TEST_F(LLMDownloadTest, SecondCallWaitsForTheRunningDownload) {
  server.setFault(routeOf("model.safetensors"), Fault::pacedBody());
  std::optional<Status> first;
  std::optional<Status> second;
  spawn(main, service->downloadModel(), [&](Status s) { first = s; });
  main.runUntilIdle();
  spawn(main, service->downloadModel(), [&](Status s) { second = s; });

  server.allowBytes(routeOf("model.safetensors"), 1'500);
  ASSERT_TRUE(main.runUntil([&] {
    return service->currentFileName.get() == "model.safetensors" && service->currentFileProgress.get() > 0;
  }));
  EXPECT_EQ(service->currentFileName.get(), "model.safetensors");
  EXPECT_EQ(service->loadingProgress.get(), "model.safetensors: 1.5 KB / 300.0 KB");
  EXPECT_DOUBLE_EQ(service->currentFileProgress.get(), 1'500.0 / 300'000.0);
  EXPECT_FALSE(second.has_value());

  server.releasePacing(routeOf("model.safetensors"));
  ASSERT_TRUE(main.runUntil([&] { return first.has_value() && second.has_value(); }));
  EXPECT_TRUE(first->ok());
  EXPECT_TRUE(second->ok());
  EXPECT_EQ(server.requestsFor(routeOf("model.safetensors")).size(), 1u);
  EXPECT_EQ(runtime.loadedDirectories().size(), 1u);
  EXPECT_TRUE(service->isLoaded.get());
}

TEST_F(LLMDownloadTest, UnusableResumeDataStartsTheFileOver) {
  ASSERT_TRUE(ensureDirectory(service->modelDirectory()).ok());
  ASSERT_TRUE(writeFileAtomically(service->resumeDataPath("config.json"), "not resume data").ok());
  ASSERT_TRUE(run(service->downloadModel()).ok());
  EXPECT_TRUE(logs.contains("[LLM] Resuming download for config.json..."));
  EXPECT_TRUE(logs.contains("[LLM] Discarding unusable resume data for config.json"));
  EXPECT_TRUE(hasContent("config.json", 937));
  EXPECT_FALSE(exists(service->resumeDataPath("config.json")));
  EXPECT_EQ(service->error.get(), std::nullopt);
}

TEST_F(LLMDownloadTest, InvalidHubAddressFailsBeforeAnyRequest) {
  defaults.set(kModelHubBaseURLKey, "hub host");
  Status status = run(service->downloadModel());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message,
            "Download failed: Invalid URL: hub host/mlx-community/Qwen3-1.7B-4bit/resolve/main/config.json");
  EXPECT_FALSE(service->isLoading.get());
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace voxlet
