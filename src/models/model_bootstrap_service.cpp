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

  if (!settings_.enableGLiNER2.get()) {
    logLine(LogLevel::INFO, "GLiNER2 disabled in settings, skipping");
    co_return;
  }
  std::error_code ec;
  const bool entityPresent = std::filesystem::exists(services_.entityModels.modelDirectory() / "encoder.mlpackage", ec);
  logLine(LogLevel::INFO, "GLiNER2 model exists: " + text(entityPresent));
  if (entityPresent) {
    gliner2Ready = true;
    loadEntityModelsInBackground();
  } else {
    spawn(main_, bringUpEntityModelInBackground());
  }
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

Task<void> ModelBootstrapService::bringUpEntityModelInBackground() {
  logLine(LogLevel::INFO, "Downloading GLiNER2 model in background...");
  Status downloaded = co_await services_.entityDownloads.downloadModel();
  if (downloaded.ok()) {
    gliner2Ready = true;
    logLine(LogLevel::INFO, "GLiNER2 model downloaded successfully");
    loadEntityModelsInBackground();
  } else {
    logLine(LogLevel::ERROR, "GLiNER2 download failed: " + downloaded.error().message);
  }
}

void ModelBootstrapService::loadEntityModelsInBackground() {
  BootstrapEntityModels* entity = &services_.entityModels;
  utility_.post([entity] { entity->loadModels(); });
}

}  // namespace voxlet
