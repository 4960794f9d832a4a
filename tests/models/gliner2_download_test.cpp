// The entity-model download: the runtime's files from a hub repository,
// checked against the manifest's sizes and digests, resumed, and moved into
// place only when all are complete.

#include "models/gliner2_download_service.h"

#include <gmock/gmock.h>

#include "crash_snapshot.h"
#include "download_test_fixture.h"
#include "models/file_digest.h"
#include "support/entity_model_repo.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;
using testing::EntityRepoFile;
using testing::entityRepoPath;
using testing::LoopbackHttpServer;
using Fault = LoopbackHttpServer::Fault;
using Route = LoopbackHttpServer::Route;

const std::string kEncoder = "encoder.mlpackage/model.safetensors";
const std::string kSpanRep = "span_rep.mlpackage/model.safetensors";
const std::string kClassifier = "classifier.mlpackage/model.safetensors";
// Past the single-range limit, so the encoder comes in four ranges.
constexpr int64_t kEncoderBytes = GLiNER2DownloadService::kSingleChunkBelow + 4'000;

class GLiNER2DownloadTest : public DownloadFixture {
 protected:
  void serve(bool classifier = true) {
    files = testing::entityModelRepoFiles(kEncoderBytes, classifier);
    testing::serveEntityModelRepo(server, files);
  }
  std::string readInstalled(const std::string& path) const {
    return readFile(model_layout::entityModelDirectory() / path).valueOr("<missing>");
  }
  int64_t totalSize() const {
    int64_t sum = 0;
    for (const auto& file : files) sum += static_cast<int64_t>(file.bytes.size());
    return sum;
  }
  int64_t bytesSentFor(const std::string& path) const {
    int64_t sum = 0;
    for (const auto& request : server.requestsFor(entityRepoPath(path))) sum += request.bodyBytesSent;
    return sum;
  }

  GLiNER2DownloadService service{main, sessions, defaults};
  std::vector<EntityRepoFile> files;
};

TEST_F(GLiNER2DownloadTest, FetchesExactlyTheRuntimesFilesAndMovesTheFolderIntoPlace) {
  for (const bool classifier : {true, false}) {
    SCOPED_TRACE(classifier);
    fs::remove_all(model_layout::entityModelDirectory());
    server.clearRequestLog();
    serve(classifier);
    if (!classifier) server.removeRoute(entityRepoPath(kClassifier));
    ASSERT_TRUE(run(service.downloadModel()).ok()) << service.error.get().value_or("");
    main.runUntilIdle();

    EXPECT_TRUE(model_layout::isEntityModelPresent());
    for (const auto& file : files) EXPECT_EQ(readInstalled(file.path), file.bytes) << file.path;
    EXPECT_EQ(readInstalled("manifest.json"), testing::entityModelManifest(files));
    EXPECT_FALSE(exists(model_layout::entityModelStagingDirectory()));
    std::vector<std::string> installed;
    for (const auto& e : fs::recursive_directory_iterator(model_layout::entityModelDirectory()))
      if (e.is_regular_file()) installed.push_back(fs::relative(e.path(), model_layout::entityModelDirectory()));
    EXPECT_EQ(installed.size(), files.size() + 1) << "no chunk files or other leftovers";

    EXPECT_EQ(server.requestsFor(entityRepoPath("manifest.json")).size(), 1u);
    EXPECT_EQ(server.requestsFor(entityRepoPath(kEncoder)).size(), 4u);
    EXPECT_EQ(server.requestsFor(entityRepoPath(kSpanRep)).size(), 1u);
    EXPECT_EQ(server.requestsFor(entityRepoPath(kClassifier)).size(), classifier ? 1u : 0u);
    EXPECT_EQ(service.totalBytes.get(), totalSize());
    EXPECT_EQ(service.downloadedBytes.get(), totalSize());
    EXPECT_DOUBLE_EQ(service.progress.get(), 1.0);
    EXPECT_FALSE(service.isDownloading.get());
    EXPECT_EQ(service.error.get(), std::nullopt);
    EXPECT_TRUE(logs.contains("[Bootstrap] [GLiNER2] Model downloaded successfully"));
  }

  server.clearRequestLog();
  ASSERT_TRUE(run(service.downloadModel()).ok());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(logs.contains("[Bootstrap] [GLiNER2] Model already exists, skipping download"));
}

TEST_F(GLiNER2DownloadTest, AnInterruptedRunResumesWithoutFetchingWhatItHas) {
  serve();
  server.setFault(entityRepoPath(kEncoder), Fault::dropAfter(1'000).times(1));
  server.setFault(entityRepoPath(kSpanRep), Fault::httpStatus(503));
  Status status = run(service.downloadModel());
  ASSERT_FALSE(status.ok());
  main.runUntilIdle();
  EXPECT_FALSE(model_layout::isEntityModelPresent()) << "nothing moves into place before every file is complete";
  EXPECT_FALSE(exists(model_layout::entityModelDirectory()));
  EXPECT_EQ(service.error.get(), status.error().message);
  EXPECT_TRUE(logs.contains("[Bootstrap] [GLiNER2] Download failed: " + status.error().message));
  EXPECT_FALSE(service.isDownloading.get());

  // The first failure is the encoder's dropped range, or, after a second
  // round, span_rep's refusal; either way the finished part stays.
  const std::string refused = "Cannot download " + kSpanRep + ": HTTP 503";
  if (status.error().message != refused) {
    server.clearRequestLog();
    status = run(service.downloadModel());
    ASSERT_FALSE(status.ok());
  }
  EXPECT_EQ(status.error().message, refused);
  EXPECT_EQ(readFile(model_layout::entityModelStagingDirectory() / kEncoder).valueOr(""), files[0].bytes);

  server.clearFault(entityRepoPath(kSpanRep));
  server.clearRequestLog();
  ASSERT_TRUE(run(service.downloadModel()).ok()) << service.error.get().value_or("");
  EXPECT_TRUE(server.requestsFor(entityRepoPath(kEncoder)).empty());
  EXPECT_EQ(server.requestsFor(entityRepoPath(kSpanRep)).size(), 1u);
  EXPECT_TRUE(logs.contains("[Bootstrap] [GLiNER2] Resuming from 8.4 MB (99%)"));
  EXPECT_EQ(readInstalled(kEncoder), files[0].bytes);
}

// A quit pauses the running download: no failure is told, what it saved
// stays for the next start, and no download starts after it.
TEST_F(GLiNER2DownloadTest, AQuitPausesTheDownloadAndStartsNoOther) {
  serve();
  server.setFault(entityRepoPath(kEncoder), Fault::pacedBody());
  std::optional<Status> result;
  spawn(main, service.downloadModel(), [&](Status s) { result = s; });
  server.allowBytes(entityRepoPath(kEncoder), 50'000);
  ASSERT_TRUE(main.runUntil([&] { return service.downloadedBytes.get() >= 50'000; }));
  service.pauseForQuit();
  server.releasePacing(entityRepoPath(kEncoder));
  ASSERT_TRUE(main.runUntil([&] { return result.has_value(); }));
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().code, kChunkErrorPaused);
  EXPECT_EQ(service.error.get(), std::nullopt);
  EXPECT_FALSE(logs.containsAt(LogLevel::ERROR, "GLiNER2"));
  EXPECT_TRUE(logs.contains("[Bootstrap] [GLiNER2] Download paused for quit, what it saved is kept"));

  server.clearRequestLog();
  const Status after = run(service.downloadModel());
  EXPECT_EQ(after.error().code, kChunkErrorPaused);
  EXPECT_TRUE(server.requests().empty());

  // The next start goes on from what was saved.
  server.clearFault(entityRepoPath(kEncoder));
  GLiNER2DownloadService next{main, sessions, defaults};
  ASSERT_TRUE(run(next.downloadModel()).ok()) << next.error.get().value_or("");
  EXPECT_LE(bytesSentFor(kEncoder), kEncoderBytes - 50'000);
  EXPECT_EQ(readInstalled(kEncoder), files[0].bytes);
}

TEST_F(GLiNER2DownloadTest, ARangeCutShortIsFetchedOnlyFromWhereItStopped) {
  serve();
  server.setFault(entityRepoPath(kEncoder), Fault::dropAfter(1'000).times(1));
  const Status first = run(service.downloadModel());
  ASSERT_FALSE(first.ok());
  main.runUntilIdle();

  server.clearRequestLog();
  ASSERT_TRUE(run(service.downloadModel()).ok()) << service.error.get().value_or("");
  EXPECT_EQ(server.requestsFor(entityRepoPath(kEncoder)).size(), 1u);
  EXPECT_EQ(bytesSentFor(kEncoder), kEncoderBytes / 4 - 1'000);
  EXPECT_EQ(readInstalled(kEncoder), files[0].bytes);
}

TEST_F(GLiNER2DownloadTest, AFileThatDoesNotMatchItsDigestIsRemovedAndFetchedAgain) {
  serve();
  const std::string damaged(files[1].bytes.size(), '#');  // same size, other bytes
  server.addRoute(entityRepoPath(kSpanRep), Route::bytes(damaged));
  Status status = run(service.downloadModel());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().code, GLiNER2DownloadService::kChecksumMismatch);
  EXPECT_EQ(status.error().message, "Cannot download " + kSpanRep + ": the file does not match its published SHA-256");
  EXPECT_FALSE(exists(model_layout::entityModelStagingDirectory() / kSpanRep));
  EXPECT_FALSE(model_layout::isEntityModelPresent());

  server.addRoute(entityRepoPath(kSpanRep), Route::bytes(files[1].bytes));
  server.clearRequestLog();
  ASSERT_TRUE(run(service.downloadModel()).ok());
  EXPECT_TRUE(server.requestsFor(entityRepoPath(kEncoder)).empty());
  EXPECT_EQ(readInstalled(kSpanRep), files[1].bytes);
}

TEST_F(GLiNER2DownloadTest, ABadManifestFetchesNothingElse) {
  const auto manifestWith = [](const std::function<void(nlohmann::json&)>& change) {
    auto json = nlohmann::json::parse(testing::entityModelManifest(testing::entityModelRepoFiles()));
    change(json);
    return Route::bytes(json.dump());
  };
  struct Case {
    std::string what;
    Route manifest;
    std::optional<Fault> fault;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"refused", Route::bytes("{}"), Fault::httpStatus(500), "Cannot fetch the model manifest: HTTP 500"},
      {"not JSON", Route::bytes("<html>hub page</html>", "text/html"), std::nullopt,
       "The model manifest is invalid: not a manifest of files"},
      {"without the tokenizer", manifestWith([](auto& j) { j["files"].erase("tokenizer/tokenizer.json"); }),
       std::nullopt, "The model manifest is invalid: it lists no tokenizer/tokenizer.json"},
      {"without a size", manifestWith([](auto& j) { j["files"][kSpanRep].erase("size"); }), std::nullopt,
       "The model manifest is invalid: the entry of " + kSpanRep + " has no size or SHA-256"},
      {"short digest", manifestWith([](auto& j) { j["files"][kSpanRep]["sha256"] = "abc"; }), std::nullopt,
       "The model manifest is invalid: the SHA-256 of " + kSpanRep + " is not 64 hexadecimal digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.clearRequestLog();
    server.addRoute(entityRepoPath("manifest.json"), c.manifest);
    if (c.fault)
      server.setFault(entityRepoPath("manifest.json"), *c.fault);
    else
      server.clearFault(entityRepoPath("manifest.json"));
    const Status status = run(service.downloadModel());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message, c.error);
    EXPECT_EQ(status.error().code, GLiNER2DownloadService::kManifestRefused);
    EXPECT_EQ(service.error.get(), c.error);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(model_layout::isEntityModelPresent());
  }
}

TEST_F(GLiNER2DownloadTest, EntriesOutsideTheRuntimesFilesAreNeverFetched) {
  serve();
  auto json = nlohmann::json::parse(testing::entityModelManifest(files));
  json["files"]["../../escape.sh"] = {{"size", 2}, {"sha256", testing::sha256Hex("hi")}};
  server.addRoute(entityRepoPath("manifest.json"), Route::bytes(json.dump()));
  server.addRoute(entityRepoPath("../../escape.sh"), Route::bytes("hi"));
  ASSERT_TRUE(run(service.downloadModel()).ok());
  for (const auto& request : server.requests()) EXPECT_EQ(request.path.find("escape"), std::string::npos);
  EXPECT_FALSE(exists(model_layout::modelsDirectory() / "escape.sh"));
  EXPECT_FALSE(exists(home.path() / "escape.sh"));
}

TEST_F(GLiNER2DownloadTest, AServerFileOfAnotherSizeIsRefused) {
  serve();
  server.addRoute(entityRepoPath(kSpanRep), Route::bytes(files[1].bytes + "!"));
  const Status status = run(service.downloadModel());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "Cannot download " + kSpanRep + ": The server's file holds " +
                                        std::to_string(files[1].bytes.size() + 1) +
                                        " bytes, expected " + std::to_string(files[1].bytes.size()));
  EXPECT_FALSE(model_layout::isEntityModelPresent());
}

TEST_F(GLiNER2DownloadTest, AnUnusableRemnantOfTheFolderIsReplaced) {
  serve();
  ASSERT_TRUE(ensureDirectory(model_layout::entityModelDirectory() / "span_rep.mlpackage").ok());
  ASSERT_TRUE(writeFileAtomically(model_layout::entityModelDirectory() / "span_rep.mlpackage" / "old.bin", "x").ok());
  ASSERT_TRUE(run(service.downloadModel()).ok());
  EXPECT_TRUE(model_layout::isEntityModelPresent());
  EXPECT_FALSE(exists(model_layout::entityModelDirectory() / "span_rep.mlpackage" / "old.bin"));
}

// A kill while the finished folder goes into place: the next start finishes
// from what the staging folder holds (proved by the manifest's digests),
// without fetching a file again, and leaves nothing behind.
TEST_F(GLiNER2DownloadTest, AKillWhileTheFolderGoesIntoPlaceIsFinishedWithoutADownload) {
  serve();
  const fs::path models = model_layout::modelsDirectory();
  for (const std::string& point : std::vector<std::string>{"merged " + kClassifier, "converting", "old model aside", "new model in"}) {
    SCOPED_TRACE(point);
    fs::remove_all(models);
    ASSERT_TRUE(ensureDirectory(model_layout::entityModelDirectory() / "span_rep.mlpackage").ok());
    ASSERT_TRUE(writeFileAtomically(model_layout::entityModelDirectory() / "span_rep.mlpackage" / "old.bin", "x").ok());
    {
      testing::CrashSnapshot kill(models, point, home.path() / "killed");
      ASSERT_TRUE(run(service.downloadModel()).ok()) << service.error.get().value_or("");
      ASSERT_TRUE(kill.taken());
      kill.restore();
    }

    server.clearRequestLog();
    GLiNER2DownloadService next{main, sessions, defaults};
    ASSERT_TRUE(run(next.downloadModel()).ok()) << next.error.get().value_or("");
    for (const auto& request : server.requests())
      EXPECT_EQ(request.path, entityRepoPath("manifest.json")) << "no file is fetched again";
    for (const auto& file : files) EXPECT_EQ(readInstalled(file.path), file.bytes) << file.path;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(models)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"gliner2"}) << "no staging folder, marker or old folder left";
  }
}

// The user moved the staging folder to another disk with a link: the
// download neither deletes the user's files there (taken for leftovers) nor
// moves the link into place; it is refused and says why. Twice: the start's
// clean-up of what a run left behind keeps away from the folder as well.
TEST_F(GLiNER2DownloadTest, AStagingFolderThatIsALinkIsRefusedAndItsFilesStay) {
  serve();
  const fs::path elsewhere = home.path() / "big-disk" / "voxlet-staging";
  ASSERT_TRUE(ensureDirectory(elsewhere / "sub").ok());
  ASSERT_TRUE(writeFileAtomically(elsewhere / "keep.txt", "mine").ok());
  ASSERT_TRUE(writeFileAtomically(elsewhere / "sub" / "notes.txt", "notes").ok());
  ASSERT_TRUE(ensureDirectory(model_layout::modelsDirectory()).ok());
  fs::create_directory_symlink(elsewhere, model_layout::entityModelStagingDirectory());

  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const Status status = run(service.downloadModel());
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().message.find(model_layout::entityModelStagingDirectory().string() + ": it is a link to " +
                                          elsewhere.string()),
              std::string::npos)
        << status.error().message;
    EXPECT_EQ(service.error.get(), status.error().message);
    EXPECT_EQ(readFile(elsewhere / "keep.txt").valueOr("<gone>"), "mine");
    EXPECT_EQ(readFile(elsewhere / "sub" / "notes.txt").valueOr("<gone>"), "notes");
    std::vector<std::string> inside;
    for (const auto& e : fs::recursive_directory_iterator(elsewhere)) inside.push_back(fs::relative(e.path(), elsewhere));
    std::sort(inside.begin(), inside.end());
    EXPECT_EQ(inside, (std::vector<std::string>{"keep.txt", "sub", "sub/notes.txt"})) << "nothing written there";
    EXPECT_TRUE(fs::is_symlink(model_layout::entityModelStagingDirectory()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(model_layout::entityModelDirectory())));
  }
  for (const auto& request : server.requests()) EXPECT_EQ(request.path, entityRepoPath("manifest.json"));
}

// Without our manifest the repository is taken for a GLiNER2 checkpoint; one
// that is neither says so after asking for the checkpoint's first file.
TEST_F(GLiNER2DownloadTest, ARepositoryWithNeitherManifestNorCheckpointIsRefused) {
  const Status status = run(service.downloadModel());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "Cannot download config.json: HTTP 404");
  EXPECT_TRUE(logs.contains("it is taken for a GLiNER2 checkpoint"));
  for (const auto& request : server.requests())
    EXPECT_TRUE(request.path == entityRepoPath("manifest.json") || request.path == entityRepoPath("config.json"))
        << request.path;
  EXPECT_FALSE(model_layout::isEntityModelPresent());
}

TEST_F(GLiNER2DownloadTest, WithoutASettingGLiNER2sBaseModelIsFetched) {
  defaults.remove(kEntityModelRepoKey);
  EXPECT_FALSE(run(service.downloadModel()).ok());
  ASSERT_FALSE(server.requests().empty());
  EXPECT_EQ(server.requests().front().path, "/fastino/gliner2-base-v1/resolve/main/manifest.json");
}

TEST_F(GLiNER2DownloadTest, WithoutAValidRepositoryNothingIsFetched) {
  serve();
  for (const std::string repo : {"../etc", "owner/name/extra", "owner/.."}) {
    SCOPED_TRACE(repo);
    defaults.set(kEntityModelRepoKey, repo);
    const Status status = run(service.downloadModel());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code, kEntityModelRepoNotSet);
    EXPECT_NE(status.error().message.find("\"entityModelRepo\""), std::string::npos) << status.error().message;
    EXPECT_NE(status.error().message.find(UserDefaults::defaultFile().string()), std::string::npos);
    EXPECT_EQ(service.error.get(), status.error().message);
  }
  EXPECT_TRUE(logs.contains("[Bootstrap] [GLiNER2] Download failed: The entity model repository \"owner/..\" is not of the form owner/name"));
  main.runUntilIdle();
  EXPECT_TRUE(server.requests().empty());
}

TEST(GLiNER2DownloadRules, FormatBytesAndDigest) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {512, "1 KB"}, {999'999, "1000 KB"}, {1'000'000, "1.0 MB"}, {499'043'145, "499.0 MB"}, {1'000'000'000, "1.00 GB"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(GLiNER2DownloadService::formatBytes(bytes), text);

  testing::TempDir dir;
  ASSERT_TRUE(writeFileAtomically(dir.path() / "abc", "abc").ok());
  EXPECT_EQ(sha256OfFile(dir.path() / "abc").valueOr(""),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(sha256OfFile(dir.path() / "absent").ok());
}

}  // namespace
}  // namespace voxlet
