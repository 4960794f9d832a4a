#include "models/model_bootstrap_service.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "platform/log.h"

namespace voxlet {

namespace {
ModelBootstrapService* gShared = nullptr;
void logLine(LogLevel level, const std::string& text) { log(level, LogCategory::Bootstrap, text); }
std::string text(bool value) { return value ? "true" : "false"; }
}  // namespace

ModelBootstrapService::ModelBootstrapService(MainExecutor& main, Executor& utility, AppSettings& settings,
                                             Services services)
    : main_(main), utility_(utility), settings_(settings), services_(services) {
  auto alive = lifetime_.weak();
  MainExecutor* mainExecutor = &main_;
  // Every delivery is handled on the main queue, and only in its own state.
  auto onMain = [alive, mainExecutor](std::function<void()> work) {
    mainExecutor->post([alive, work = std::move(work)] {
      if (alive.lock()) work();
    });
  };
  auto& whisper = services_.whisperDownloads;
  cancellables_ += whisper.progress.subscribe([this, onMain, &whisper](const double& value) {
    onMain([this, value, &whisper] {
      if (!is(Kind::downloadingWhisper)) return;
      downloadProgress = value;
      // The byte counts, once known, stay: not replaced by the percentage the card shows anyway.
      updateProgressText(whisper.downloadedBytes.get(), whisper.totalBytes.get());
    });
  });
  auto bytesChanged = [this, onMain, &whisper](int64_t downloaded, int64_t total) {
    onMain([this, downloaded, total] {
      if (is(Kind::downloadingWhisper)) updateProgressText(downloaded, total);
    });
  };
  cancellables_ += whisper.downloadedBytes.subscribe(
      [bytesChanged, &whisper](const int64_t& d) { bytesChanged(d, whisper.totalBytes.get()); });
  cancellables_ += whisper.totalBytes.subscribe(
      [bytesChanged, &whisper](const int64_t& t) { bytesChanged(whisper.downloadedBytes.get(), t); });

  auto& llm = services_.languageModel;
  auto llmProgress = [this, onMain](double overall, double current) {
    onMain([this, overall, current] {
      if (is(Kind::downloadingLLM)) downloadProgress = std::min(1.0, overall + current * 0.1111111111111111);
    });
  };
  cancellables_ += llm.downloadProgress().subscribe(
      [llmProgress, &llm](const double& overall) { llmProgress(overall, llm.currentFileProgress().get()); });
  cancellables_ += llm.currentFileProgress().subscribe(
      [llmProgress, &llm](const double& current) { llmProgress(llm.downloadProgress().get(), current); });
  cancellables_ += llm.loadingProgress().subscribe([this, onMain](const std::string& value) {
    onMain([this, value] {
      if (is(Kind::downloadingLLM) && !value.empty()) progressText = value;
    });
  });

  cancellables_ += services_.entityDownloads.progress.subscribe([this, onMain](const double& value) {
    onMain([this, value] {
      auto now = entityModel.get();
      if (now.kind != EntityModelState::Kind::downloading) return;
      now.progress = value;
      entityModel = now;
    });
  });
  // Turned on while running: the model is brought up now, not at the next
  // start. Before the bootstrap reaches it, the bootstrap does.
  cancellables_ += settings_.enableGLiNER2.published().subscribe([this](const bool& on) {
    if (on && entityStepReached_ && !entityBringUpRunning_) spawn(main_, bringUpEntityModel(lookForEntityModel()));
  });
}

ModelBootstrapService::~ModelBootstrapService() {
  if (gShared == this) gShared = nullptr;
}

ModelBootstrapService& ModelBootstrapService::shared() {
  assert(gShared && "the composition root registers the shared ModelBootstrapService");
  return *gShared;
}

void ModelBootstrapService::setShared(ModelBootstrapService* service) { gShared = service; }

void ModelBootstrapService::updateProgressText(std::optional<int64_t> downloadedBytes, std::optional<int64_t> totalBytes) {
  if (!downloadedBytes || !totalBytes || *totalBytes < 1) {
    progressText = std::to_string(static_cast<int64_t>(downloadProgress.get() * 100)) + "%";
    return;
  }
  progressText = GLiNER2DownloadService::formatBytes(*downloadedBytes) + " / " +
                 GLiNER2DownloadService::formatBytes(*totalBytes);
}

Task<void> ModelBootstrapService::startBootstrap() {
  if (hasStartedBootstrap_) co_return;
  hasStartedBootstrap_ = true;

  state = BootstrapState::of(Kind::checking);
  logLine(LogLevel::INFO, "Starting model bootstrap check...");
  const bool whisperPresent = services_.transcription.isAnyWhisperModelDownloaded();
  logLine(LogLevel::INFO, "Whisper model exists: " + text(whisperPresent));
  const bool llmPresent = services_.languageModel.isModelDownloaded();
  logLine(LogLevel::INFO, "LLM model exists: " + text(llmPresent));

  // API-only mode transcribes nothing here: a speech model (gigabytes) is
  // fetched only when the user asks for one.
  const bool apiOnly = settings_.processingMode.get() == ProcessingMode::apiOnly;
  if (!whisperPresent && apiOnly) {
    logLine(LogLevel::INFO, "API-only mode: no Whisper model downloaded");
  } else if (!whisperPresent) {
    state = BootstrapState::of(Kind::downloadingWhisper);
    downloadProgress = 0.0;
    progressText = std::string("Starting download...");
    logLine(LogLevel::INFO, "Downloading Whisper model...");
    Status downloaded = co_await services_.whisperDownloads.download(WhisperModel::largev3turbo);
    if (downloaded.ok()) {
      whisperReady = true;
      logLine(LogLevel::INFO, "Whisper model downloaded successfully");
    } else {
      whisperDownloadStopped_ = downloaded.error().code == ModelDownloadService::kCancelled;
      logLine(LogLevel::ERROR, "Whisper download failed: " + downloaded.error().message);
    }
  } else {
    whisperReady = true;
  }
  endWhisperStep();
  if (quitting_) co_return;

  if (llmPresent) {
    llmReady = true;
  } else if (settings_.useLocalLLM.get()) {
    state = BootstrapState::of(Kind::downloadingLLM);
    downloadProgress = 0.0;
    progressText = std::string("Starting download...");
    logLine(LogLevel::INFO, "Downloading LLM model...");
    Status downloaded = co_await services_.languageModel.downloadModel();
    if (downloaded.ok()) {
      llmReady = true;
      logLine(LogLevel::INFO, "LLM model downloaded successfully");
    } else {
      logLine(LogLevel::ERROR, "LLM download failed: " + downloaded.error().message);
    }
  }

  if (quitting_) co_return;
  state = BootstrapState::of(Kind::loadingModels);
  if (llmReady.get() && !services_.languageModel.isLoaded() && settings_.useLocalLLM.get())
    co_await services_.languageModel.loadModel();

  if (quitting_) co_return;
  state = BootstrapState::of(Kind::ready);
  logLine(LogLevel::INFO, "Bootstrap complete - Whisper: " + text(whisperReady.get()) + ", LLM: " + text(llmReady.get()));

  entityStepReached_ = true;
  if (!settings_.enableGLiNER2.get()) {
    logLine(LogLevel::INFO, "GLiNER2 disabled in settings, skipping");
    co_return;
  }
  spawn(main_, bringUpEntityModel(lookForEntityModel()));
}

Task<void> ModelBootstrapService::whisperStepDone() {
  if (whisperStepOver_) co_return;
  Completion<Unit> over;
  whisperStepWaiters_.push_back(over);
  co_await over;
}

void ModelBootstrapService::endWhisperStep() {
  whisperStepOver_ = true;
  for (const auto& waiter : std::exchange(whisperStepWaiters_, {})) waiter.resolve(Unit{});
}

bool ModelBootstrapService::lookForEntityModel() {
  std::error_code ec;
  const bool present = std::filesystem::exists(services_.entityModels.modelDirectory() / "encoder.mlpackage", ec);
  logLine(LogLevel::INFO, "GLiNER2 model exists: " + text(present));
  if (present) gliner2Ready = true;
  return present;
}

Task<void> ModelBootstrapService::bringUpEntityModel(bool present) {
  using State = EntityModelState::Kind;
  if (entityBringUpRunning_) co_return;
  entityBringUpRunning_ = true;
  const auto alive = lifetime_.weak();
  const bool ready = present || co_await downloadEntityModel({});
  if (!alive.lock() || quitting_) co_return;
  if (ready) {
    entityModel = EntityModelState{State::loading, 0, {}};
    Status loaded = co_await loadEntityModel();
    if (!alive.lock() || quitting_) co_return;
    // Fetched again once: a second copy that does not load either is not
    // fetched a third time.
    if (!loaded.ok() && present && co_await downloadEntityModel(loaded.error().message)) {
      if (!alive.lock()) co_return;
      entityModel = EntityModelState{State::loading, 0, loaded.error().message};
      loaded = co_await loadEntityModel();
      if (!alive.lock()) co_return;
    }
    if (loaded.ok()) entityModel = EntityModelState{State::loaded, 1, {}};
    else if (entityModel.get().kind != State::failed)
      entityModel = EntityModelState{State::failed, 0, "it did not load (" + loaded.error().message + ")"};
  }
  entityBringUpRunning_ = false;
}

Task<bool> ModelBootstrapService::downloadEntityModel(std::string reason) {
  using State = EntityModelState::Kind;
  const auto alive = lifetime_.weak();
  entityModel = EntityModelState{State::downloading, 0, reason};
  logLine(LogLevel::INFO, "Downloading GLiNER2 model in background...");
  Status downloaded = co_await services_.entityDownloads.downloadModel();
  if (!alive.lock()) co_return false;
  if (!downloaded.ok()) {
    logLine(LogLevel::ERROR, "GLiNER2 download failed: " + downloaded.error().message);
    const std::string why = downloaded.error().message;
    entityModel = EntityModelState{State::failed, 0,
                                   reason.empty() ? "it could not be downloaded (" + why + ")"
                                                  : "it did not load (" + reason +
                                                        ") and could not be downloaded again (" + why + ")"};
    co_return false;
  }
  gliner2Ready = true;
  logLine(LogLevel::INFO, "GLiNER2 model downloaded successfully");
  co_return true;
}

Task<Status> ModelBootstrapService::loadEntityModel() {
  BootstrapEntityModels* entity = &services_.entityModels;
  co_return co_await runOn(utility_, [entity]() -> Status {
    Status loaded = entity->loadModels();
    if (loaded.ok()) return loaded;
    // Kept beside rather than deleted, so that a damaged copy can be looked
    // at; the one before goes.
    const std::filesystem::path folder = entity->modelDirectory();
    std::filesystem::path aside = folder;
    aside += ".unloadable";
    std::error_code ec;
    std::filesystem::remove_all(aside, ec);
    std::filesystem::rename(folder, aside, ec);
    log(LogLevel::ERROR, LogCategory::Bootstrap,
        "GLiNER2 model did not load: " + loaded.error().message +
            (ec ? "; it could not be set aside: " + ec.message() : "; set aside as " + aside.filename().string()));
    return loaded;
  });
}

}  // namespace voxlet
