#include "models/model_bootstrap_service.h"

#include <algorithm>
#include <fstream>

#include "core/app_settings.h"
#include "download_test_fixture.h"
#include "platform/secret_store.h"
#include "support/entity_model_repo.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;
using Kind = ModelBootstrapService::Kind;
using Route = testing::LoopbackHttpServer::Route;
using Fault = testing::LoopbackHttpServer::Fault;

class FakeTranscription final : public BootstrapTranscriptionService {
 public:
  bool isAnyWhisperModelDownloaded() const override { return model_layout::isAnyWhisperModelPresent(); }
};

class FakeLanguageModel final : public BootstrapLanguageModel {
 public:
  bool downloaded = false;
  bool loaded = false;
  bool downloadFails = false;
  int downloads = 0;
  int loads = 0;
  // Runs inside downloadModel, between its start and its end.
  std::function<void()> duringDownload;

  bool isModelDownloaded() const override { return downloaded; }
  bool isLoaded() const override { return loaded; }
  Task<Status> downloadModel() override {
    ++downloads;
    if (duringDownload) duringDownload();
    if (downloadFails) co_return Status(Error("The network connection was lost."));
    downloaded = true;
    loaded = true;
    co_return Status::success();
  }
  Task<void> loadModel() override {
    ++loads;
    loaded = true;
    co_return;
  }
  const Published<double>& downloadProgress() const override { return overall; }
  const Published<double>& currentFileProgress() const override { return current; }
  const Published<std::string>& loadingProgress() const override { return loading; }

  Published<double> overall{0.0};
  Published<double> current{0.0};
  Published<std::string> loading;
};

// Loads a folder whose encoder is whole (as long as the hub's); any other
// fails the way a cut weight file does.
class FakeEntityModels final : public BootstrapEntityModels {
 public:
  std::atomic<int> loads{0};
  int64_t encoderSize = -1;  // -1: any encoder loads
  fs::path modelDirectory() const override { return model_layout::entityModelDirectory(); }
  Status loadModels() override {
    ++loads;
    std::error_code ec;
    const auto size = fs::file_size(modelDirectory() / "encoder.mlpackage/model.safetensors", ec);
    if (encoderSize >= 0 && (ec || static_cast<int64_t>(size) != encoderSize))
      return Error("encoder.mlpackage/model.safetensors: tensor data truncated");
    return Status::success();
  }
};

class ModelBootstrapTest : public DownloadFixture {
 protected:
  static constexpr int64_t kWhisperSize = 200'000;

  ModelBootstrapTest() {
    settings.useLocalLLM = false;
    settings.enableGLiNER2 = false;
    server.addRoute(whisperPath(WhisperModel::largev3turbo), Route::pattern(kWhisperSize));
    states = bootstrap.state.subscribe([this](const ModelBootstrapService::BootstrapState& s) { seen.push_back(s.kind); });
  }

  void placeWhisperModel() {
    ASSERT_TRUE(ensureDirectory(model_layout::modelsDirectory()).ok());
    ASSERT_TRUE(writeFileAtomically(model_layout::whisperModelFile(WhisperModel::medium), "").ok());
  }
  void placeEntityModel() {
    fs::create_directories(model_layout::entityModelDirectory() / "encoder.mlpackage");
  }
  std::string lastLine() const { return logs.lines().empty() ? "" : logs.lines().back(); }

  MemorySecretStore secrets;
  AppSettings settings{defaults, secrets};
  FakeTranscription transcription;
  FakeLanguageModel llm;
  FakeEntityModels entity;
  ModelDownloadService whisperDownloads{main, sessions, defaults, {{WhisperModel::largev3turbo, kWhisperSize}}};
  GLiNER2DownloadService entityDownloads{main, sessions, defaults};
  ModelBootstrapService bootstrap{main, main, settings,
                                  {transcription, llm, entity, whisperDownloads, entityDownloads}};
  std::vector<Kind> seen;
  Subscription states;
  std::vector<ModelBootstrapService::EntityModelState> entitySeen;
  Subscription entityStates =
      bootstrap.entityModel.subscribe([this](const ModelBootstrapService::EntityModelState& s) { entitySeen.push_back(s); });
};

using EntityState = ModelBootstrapService::EntityModelState::Kind;

std::vector<EntityState> kindsOf(const std::vector<ModelBootstrapService::EntityModelState>& states) {
  std::vector<EntityState> kinds;
  for (const auto& state : states)
    if (kinds.empty() || kinds.back() != state.kind) kinds.push_back(state.kind);
  return kinds;
}

void writeEntityFolder(const std::vector<testing::EntityRepoFile>& files, size_t encoderBytes) {
  for (const auto& file : files) {
    const fs::path path = model_layout::entityModelDirectory() / file.path;
    fs::create_directories(path.parent_path());
    const bool encoder = file.path.rfind("encoder.mlpackage/", 0) == 0;
    std::ofstream(path, std::ios::binary) << (encoder ? file.bytes.substr(0, encoderBytes) : file.bytes);
  }
}

TEST_F(ModelBootstrapTest, AllPresentGoesStraightToReady) {
  placeWhisperModel();
  llm.downloaded = true;
  run(bootstrap.startBootstrap());
  EXPECT_EQ(seen, (std::vector<Kind>{Kind::checking, Kind::loadingModels, Kind::ready}));
  EXPECT_TRUE(bootstrap.whisperReady.get());
  EXPECT_TRUE(bootstrap.llmReady.get());
  EXPECT_EQ(llm.loads, 0) << "useLocalLLM is off";
  EXPECT_TRUE(logs.contains("[Bootstrap] Bootstrap complete - Whisper: true, LLM: true"));
  EXPECT_NE(lastLine().find("[Bootstrap] GLiNER2 disabled in settings, skipping"), std::string::npos);

  // Later calls change nothing.
  seen.clear();
  run(bootstrap.startBootstrap());
  EXPECT_TRUE(seen.empty());
}

// API-only mode needs no speech model: the start fetches none; the
// language model the user switched on still comes.
TEST_F(ModelBootstrapTest, ApiOnlyModeDownloadsNoSpeechModel) {
  settings.processingMode = ProcessingMode::apiOnly;
  settings.useLocalLLM = true;
  run(bootstrap.startBootstrap());
  EXPECT_EQ(seen, (std::vector<Kind>{Kind::checking, Kind::downloadingLLM, Kind::loadingModels, Kind::ready}));
  EXPECT_TRUE(server.requestsFor(whisperPath(WhisperModel::largev3turbo)).empty());
  EXPECT_FALSE(model_layout::isAnyWhisperModelPresent());
  EXPECT_FALSE(bootstrap.whisperReady.get());
  EXPECT_EQ(llm.downloads, 1);
  EXPECT_TRUE(logs.contains("[Bootstrap] API-only mode: no Whisper model downloaded"));
}

TEST_F(ModelBootstrapTest, DownloadsWhatIsMissingAndLoadsTheLanguageModel) {
  settings.useLocalLLM = true;
  std::vector<std::string> texts;
  auto t = bootstrap.progressText.subscribe([&](const std::string& s) { texts.push_back(s); });
  llm.duringDownload = [&] {
    // Mirrors act only in their own state, after the hop to the main queue.
    llm.overall = 0.5;
    llm.current = 0.45;
    llm.loading = std::string("Downloading model.safetensors");
    llm.loading = std::string();
    main.runUntilIdle();
    EXPECT_DOUBLE_EQ(bootstrap.downloadProgress.get(), 0.55);
    llm.overall = 0.95;
    llm.current = 0.9;
    main.runUntilIdle();
    EXPECT_DOUBLE_EQ(bootstrap.downloadProgress.get(), 1.0);
    EXPECT_EQ(bootstrap.progressText.get(), "Downloading model.safetensors");
  };
  run(bootstrap.startBootstrap());
  EXPECT_EQ(seen, (std::vector<Kind>{Kind::checking, Kind::downloadingWhisper, Kind::downloadingLLM,
                                     Kind::loadingModels, Kind::ready}));
  EXPECT_TRUE(bootstrap.whisperReady.get());
  EXPECT_TRUE(bootstrap.llmReady.get());
  EXPECT_TRUE(model_layout::isWhisperModelPresent(WhisperModel::largev3turbo));
  EXPECT_EQ(llm.downloads, 1);
  EXPECT_EQ(llm.loads, 0) << "the download loads the model itself";
  EXPECT_EQ(texts.front(), "Starting download...");
  EXPECT_TRUE(logs.contains("[Bootstrap] Whisper model downloaded successfully"));
  EXPECT_TRUE(logs.contains("[Bootstrap] LLM model downloaded successfully"));
}

Task<void> markWhenWhisperStepDone(ModelBootstrapService& bootstrap, bool& over) {
  co_await bootstrap.whisperStepDone();
  over = true;
}

// The speech model's load need not wait for the language model: the
// Whisper step is over, its file in place, while that download still runs.
TEST_F(ModelBootstrapTest, TheWhisperStepIsOverBeforeTheLanguageModelsDownload) {
  settings.useLocalLLM = true;
  bool over = false;
  spawn(main, markWhenWhisperStepDone(bootstrap, over));
  main.runUntilIdle();
  EXPECT_FALSE(over) << "the bootstrap has not begun";
  bool overDuringDownload = false;
  llm.duringDownload = [&] {
    main.runUntilIdle();
    overDuringDownload = over && model_layout::isAnyWhisperModelPresent();
  };
  run(bootstrap.startBootstrap());
  EXPECT_TRUE(overDuringDownload);
  EXPECT_EQ(llm.downloads, 1);
  bool again = false;
  spawn(main, markWhenWhisperStepDone(bootstrap, again));
  main.runUntilIdle();
  EXPECT_TRUE(again) << "awaited after the step: at once";
}

TEST_F(ModelBootstrapTest, FailedDownloadsStillReachReady) {
  settings.useLocalLLM = true;
  llm.downloadFails = true;
  server.setFault(whisperPath(WhisperModel::largev3turbo), Fault::httpStatus(404));
  run(bootstrap.startBootstrap());
  EXPECT_EQ(seen, (std::vector<Kind>{Kind::checking, Kind::downloadingWhisper, Kind::downloadingLLM,
                                     Kind::loadingModels, Kind::ready}));
  EXPECT_FALSE(bootstrap.whisperReady.get());
  EXPECT_FALSE(bootstrap.llmReady.get());
  EXPECT_TRUE(logs.contains("[Bootstrap] Whisper download failed: Download failed: HTTP 404"));
  EXPECT_TRUE(logs.contains("[Bootstrap] LLM download failed: The network connection was lost."));
  EXPECT_TRUE(logs.contains("[Bootstrap] Bootstrap complete - Whisper: false, LLM: false"));
}

TEST_F(ModelBootstrapTest, MissingLanguageModelIsLeftAloneWhenNotWanted) {
  placeWhisperModel();
  run(bootstrap.startBootstrap());
  EXPECT_EQ(seen, (std::vector<Kind>{Kind::checking, Kind::loadingModels, Kind::ready}));
  EXPECT_EQ(llm.downloads, 0);
  EXPECT_FALSE(bootstrap.llmReady.get());
}

TEST_F(ModelBootstrapTest, WhisperProgressIsMirroredOnlyWhileItsDownloadRuns) {
  placeWhisperModel();
  whisperDownloads.progress = 0.427;
  main.runUntilIdle();
  EXPECT_DOUBLE_EQ(bootstrap.downloadProgress.get(), 0.0) << "idle: nothing mirrored";

  bootstrap.state = ModelBootstrapService::BootstrapState::of(Kind::downloadingWhisper);
  whisperDownloads.totalBytes = 0;
  whisperDownloads.progress = 0.427;
  main.runUntilIdle();
  EXPECT_EQ(bootstrap.progressText.get(), "42%");
  bootstrap.updateProgressText(812'119'266, 1'624'238'531);
  EXPECT_EQ(bootstrap.progressText.get(), "812.1 MB / 1.62 GB");
  // Once the sizes are known, a progress step keeps the byte counts: the
  // percentage is the card's to show, once.
  whisperDownloads.totalBytes = 1'624'238'531;
  whisperDownloads.downloadedBytes = 1'169'451'742;
  whisperDownloads.progress = 0.72;
  main.runUntilIdle();
  EXPECT_EQ(bootstrap.progressText.get(), "1.17 GB / 1.62 GB");
}

TEST_F(ModelBootstrapTest, EntityModelIsLoadedOrDownloadedInTheBackground) {
  placeWhisperModel();
  settings.enableGLiNER2 = true;
  placeEntityModel();
  run(bootstrap.startBootstrap());
  EXPECT_TRUE(bootstrap.gliner2Ready.get());
  main.runUntilIdle();
  EXPECT_EQ(entity.loads.load(), 1);
  EXPECT_TRUE(logs.contains("[Bootstrap] GLiNER2 model exists: true"));
}

TEST_F(ModelBootstrapTest, MissingEntityModelIsDownloadedAfterTheBootstrapReturns) {
  placeWhisperModel();
  settings.enableGLiNER2 = true;
  const std::string encoder = testing::entityRepoPath("encoder.mlpackage/model.safetensors");
  testing::serveEntityModelRepo(server, testing::entityModelRepoFiles());
  server.setFault(encoder, Fault::pacedBody());
  run(bootstrap.startBootstrap());
  EXPECT_EQ(bootstrap.state.get().kind, Kind::ready);
  EXPECT_FALSE(bootstrap.gliner2Ready.get()) << "returns while the entity model downloads";
  server.releasePacing(encoder);
  ASSERT_TRUE(main.runUntil([&] { return bootstrap.gliner2Ready.get() && entity.loads.load() == 1; }));
  EXPECT_TRUE(model_layout::isEntityModelPresent());
  EXPECT_TRUE(logs.contains("[Bootstrap] GLiNER2 model downloaded successfully"));
  EXPECT_EQ(seen.back(), Kind::ready);
}

// Turned on while the app runs, extraction brings the entity model up at
// once: loaded from disk, or fetched first when missing.
TEST_F(ModelBootstrapTest, TurningExtractionOnWhileRunningBringsTheModelUp) {
  placeWhisperModel();
  const auto repo = testing::entityModelRepoFiles();
  testing::serveEntityModelRepo(server, repo);
  for (const bool onDisk : {true, false}) {
    SCOPED_TRACE(onDisk ? "on disk" : "missing");
    fs::remove_all(model_layout::entityModelDirectory());
    if (onDisk) writeEntityFolder(repo, std::string::npos);
    ModelBootstrapService fresh{main, main, settings, {transcription, llm, entity, whisperDownloads, entityDownloads}};
    std::vector<ModelBootstrapService::EntityModelState> states;
    auto watch = fresh.entityModel.subscribe([&](const ModelBootstrapService::EntityModelState& s) { states.push_back(s); });
    settings.enableGLiNER2 = false;
    entity.loads = 0;
    run(fresh.startBootstrap());
    main.runUntilIdle();
    EXPECT_EQ(entity.loads.load(), 0);
    EXPECT_EQ(fresh.entityModel.get().kind, EntityState::idle);

    settings.enableGLiNER2 = true;
    ASSERT_TRUE(main.runUntil([&] { return fresh.entityModel.get().kind == EntityState::loaded; }));
    EXPECT_EQ(entity.loads.load(), 1);
    EXPECT_TRUE(fresh.gliner2Ready.get());
    const std::vector<EntityState> expected =
        onDisk ? std::vector<EntityState>{EntityState::loading, EntityState::loaded}
               : std::vector<EntityState>{EntityState::downloading, EntityState::loading, EntityState::loaded};
    EXPECT_EQ(kindsOf(states), expected);
    settings.enableGLiNER2 = false;
  }
}

// A model on disk that does not load (its encoder cut in half) is set aside
// and fetched again from the hub; the state says why all along. A fetched
// copy that does not load either ends it: the model is not fetched a third
// time.
TEST_F(ModelBootstrapTest, AModelThatDoesNotLoadIsSetAsideAndFetchedAgainOnce) {
  struct Case {
    const char* name;
    bool hubCopyWhole;
    EntityState end;
  };
  const auto whole = testing::entityModelRepoFiles();
  const size_t encoderSize = whole[0].bytes.size();
  for (const Case c : {Case{"the hub's copy loads", true, EntityState::loaded},
                       Case{"the hub's copy is damaged too", false, EntityState::failed}}) {
    SCOPED_TRACE(c.name);
    placeWhisperModel();
    fs::remove_all(model_layout::entityModelDirectory());
    auto served = whole;
    if (!c.hubCopyWhole) served[0].bytes.resize(encoderSize / 2);
    testing::LoopbackHttpServer hub;
    defaults.set(kModelHubBaseURLKey, hub.baseUrl());
    testing::serveEntityModelRepo(hub, served);
    writeEntityFolder(whole, encoderSize / 2);
    entity.encoderSize = static_cast<int64_t>(encoderSize);
    entity.loads = 0;
    settings.enableGLiNER2 = true;
    ModelBootstrapService fresh{main, main, settings, {transcription, llm, entity, whisperDownloads, entityDownloads}};
    std::vector<ModelBootstrapService::EntityModelState> states;
    auto watch = fresh.entityModel.subscribe([&](const ModelBootstrapService::EntityModelState& s) { states.push_back(s); });
    run(fresh.startBootstrap());
    ASSERT_TRUE(main.runUntil([&] { return fresh.entityModel.get().kind == c.end; }));
    main.runUntilIdle();

    EXPECT_EQ(kindsOf(states), (std::vector<EntityState>{EntityState::loading, EntityState::downloading,
                                                         EntityState::loading, c.end}));
    const auto refetching = std::find_if(states.begin(), states.end(), [](const auto& s) {
      return s.kind == EntityState::downloading;
    });
    ASSERT_NE(refetching, states.end());
    EXPECT_NE(refetching->reason.find("truncated"), std::string::npos) << refetching->reason;
    EXPECT_EQ(entity.loads.load(), 2);
    EXPECT_TRUE(logs.contains("[Bootstrap] GLiNER2 model did not load: encoder.mlpackage/model.safetensors: tensor "
                              "data truncated; set aside as gliner2.unloadable"));
    fs::path aside = model_layout::entityModelDirectory();
    aside += ".unloadable";
    EXPECT_EQ(fs::file_size(aside / "encoder.mlpackage/model.safetensors"), encoderSize / 2);
    size_t encoderFetches = 0;
    for (const auto& request : hub.requests())
      encoderFetches += request.path == testing::entityRepoPath("encoder.mlpackage/model.safetensors");
    EXPECT_GE(encoderFetches, 1u);
    if (c.hubCopyWhole) {
      EXPECT_EQ(fs::file_size(model_layout::entityModelDirectory() / "encoder.mlpackage/model.safetensors"),
                encoderSize);
    } else {
      EXPECT_EQ(fresh.entityModel.get().reason,
                "it did not load (encoder.mlpackage/model.safetensors: tensor data truncated)");
    }
    settings.enableGLiNER2 = false;
    fs::remove_all(aside);
  }
}

}  // namespace
}  // namespace voxlet
