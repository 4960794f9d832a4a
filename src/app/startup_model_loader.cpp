#include "app/startup_model_loader.h"

#include "models/model_layout.h"
#include "platform/log.h"

namespace voxlet {

namespace {

Task<void> runBootstrap(std::function<Task<void>()> start, Completion<Unit> done) {
  co_await start();
  done.resolve(Unit{});
}

}  // namespace

StartupModelLoader::StartupModelLoader(const AppStateDependencies& deps)
    : deps_(deps) {}

Task<void> StartupModelLoader::bringUpModels() {
  std::weak_ptr<StartupModelLoader*> weak = alive_;
  Completion<Unit> bootstrapped;
  bootstrapped_ = bootstrapped;
  if (deps_.startBootstrap) spawn(*deps_.main, runBootstrap(deps_.startBootstrap, bootstrapped));
  else bootstrapped.resolve(Unit{});
  co_await loadTranscriptionModel();
  if (weak.expired()) co_return;
  co_await bootstrapped;
}

Task<void> StartupModelLoader::bootstrapDone() {
  if (!bootstrapped_) co_return;
  const Completion<Unit> done = *bootstrapped_;
  co_await done;
}

Task<void> StartupModelLoader::whisperStepDone() {
  if (!deps_.whisperStepDone) {
    co_await bootstrapDone();
    co_return;
  }
  co_await deps_.whisperStepDone();
}

Task<bool> StartupModelLoader::standInWhileParakeetDownloads(TranscriptionModel chosen) {
  std::weak_ptr<StartupModelLoader*> weak = alive_;
  auto& service = *deps_.transcriptionService;
  if (chosen != TranscriptionModel::parakeet || service.isModelDownloaded(chosen)) co_return false;
  // As when Parakeet is chosen in Settings: a Whisper file at hand serves
  // the recordings while Parakeet is fetched, instead of none at all.
  for (const auto whisper : {TranscriptionModel::whisperLargeV3Turbo, TranscriptionModel::whisperLargeV3}) {
    if (!service.isModelDownloaded(whisper)) continue;
    log(LogLevel::INFO, LogCategory::App,
        "Parakeet is not downloaded yet, using " + std::string(displayName(whisper)) + " while it downloads");
    service.currentModel = whisper;
    Status loaded = co_await service.loadModel();
    if (weak.expired()) co_return true;
    if (!loaded.ok()) {
      service.currentModel = chosen;
      co_return false;
    }
    log(LogLevel::INFO, LogCategory::App, "Model " + std::string(displayName(whisper)) + " loaded successfully");
    // The download comes after the bootstrap's, in their order.
    co_await bootstrapDone();
    if (!goesOn(weak)) co_return true;
    Status switched = co_await service.switchModel(chosen, nullptr);
    if (weak.expired()) co_return true;
    // A quit paused the download: no failure, and the choice stays the user's.
    if (quitting_) {
      service.currentModel = chosen;
      co_return true;
    }
    if (switched.ok())
      log(LogLevel::INFO, LogCategory::App, "Model " + std::string(displayName(chosen)) + " loaded successfully");
    else
      log(LogLevel::ERROR, LogCategory::App,
          "Parakeet unavailable (" + switched.error().message + "), using " + std::string(displayName(whisper)));
    co_return true;
  }
  co_return false;
}

Task<void> StartupModelLoader::loadTranscriptionModel() {
  std::weak_ptr<StartupModelLoader*> weak = alive_;
  auto& service = *deps_.transcriptionService;
  const TranscriptionModel chosen = service.currentModel.get();
  if (!service.isModelDownloaded(chosen)) {
    // A first start's Whisper file is the bootstrap's to fetch.
    co_await whisperStepDone();
    if (!goesOn(weak)) co_return;
  }
  // A chosen Parakeet is not replaced by a stand-in: its load fetches it, or
  // a Whisper file at hand serves (below).
  const bool missing = whisperModelOf(chosen) && !service.isModelDownloaded(chosen);
  // API-only mode transcribes in the cloud: a model on disk may load, but
  // none is fetched (a missing Parakeet would be downloaded by its load).
  const bool onDisk = whisperModelOf(chosen) ? !missing : model_layout::isParakeetModelPresent();
  if (deps_.settings && deps_.settings->processingMode.get() == ProcessingMode::apiOnly && !onDisk) {
    log(LogLevel::INFO, LogCategory::App,
        "API-only mode: " + std::string(displayName(chosen)) + " is not on disk, no local model loaded");
    service.startupLoadSkipped();
    co_return;
  }
  if (missing && deps_.startupDownloadStopped && deps_.startupDownloadStopped()) {
    // Paused or cancelled: missing by the user's choice, so nothing else is
    // fetched in its place; the window offers to resume or start it again.
    log(LogLevel::INFO, LogCategory::App,
        "Saved model " + std::string(displayName(chosen)) + " not downloaded: its download was stopped");
    // Nothing loads for this run: no recording waits for a load that never comes.
    service.startupLoadSkipped();
    co_return;
  }
  if (co_await standInWhileParakeetDownloads(chosen)) co_return;
  if (weak.expired()) co_return;
  const bool fallback = missing;
  if (fallback) {
    log(LogLevel::INFO, LogCategory::App,
        "Saved model " + std::string(displayName(chosen)) + " not found, using Parakeet");
    service.currentModel = TranscriptionModel::parakeet;
  }
  if (!service.isModelDownloaded(service.currentModel.get())) {
    // This load fetches its model first: after the bootstrap's downloads, in their order.
    co_await bootstrapDone();
    if (!goesOn(weak)) co_return;
  }
  // A dictation that waited long for this load may have loaded the model itself.
  if (service.isLoaded.get()) co_return;
  Status loaded = co_await service.loadModel();
  if (weak.expired()) co_return;
  if (loaded.ok()) {
    // NOTE: a stand-in serves this run only; the saved choice stays the
    // user's, and the next start fetches the chosen model again.
    log(LogLevel::INFO, LogCategory::App,
        "Model " + std::string(displayName(service.currentModel.get())) + " loaded successfully");
    co_return;
  }
  // A load that failed because the quit paused its download is no failure,
  // and nothing stands in for it.
  if (quitting_) {
    service.currentModel = chosen;
    co_return;
  }
  if (chosen == TranscriptionModel::parakeet) {
    // Parakeet chosen but unusable: a Whisper file at hand serves this run,
    // and the choice stays for when Parakeet's model appears.
    for (const auto whisper : {TranscriptionModel::whisperLargeV3Turbo, TranscriptionModel::whisperLargeV3}) {
      if (!service.isModelDownloaded(whisper)) continue;
      log(LogLevel::INFO, LogCategory::App,
          "Parakeet unavailable (" + loaded.error().message + "), using " + std::string(displayName(whisper)));
      service.currentModel = whisper;
      Status replaced = co_await service.loadModel();
      if (!goesOn(weak)) co_return;
      if (replaced.ok()) {
        log(LogLevel::INFO, LogCategory::App, "Model " + std::string(displayName(whisper)) + " loaded successfully");
        co_return;
      }
      service.currentModel = chosen;
      break;
    }
  }
  log(LogLevel::ERROR, LogCategory::App, "Failed to load local model: " + loaded.error().message + ". Using API mode.");
  if (!fallback) co_return;
  // The user's model stays chosen; the start-up bootstrap fetches it again.
  service.currentModel = chosen;
  // The stand-in's failure is no error of a model the user chose.
  if (deps_.forgetStandInFailure) deps_.forgetStandInFailure();
  const std::string message = std::string(displayName(chosen)) +
                              " is not downloaded and Parakeet is not available (" + loaded.error().message +
                              "). The download is tried again at the next start.";
  log(LogLevel::ERROR, LogCategory::App, message);
  // NOTE: no error state: the idle window offers the download (and shows why
  // the last one failed), and a record tap says what is missing.
}

}  // namespace voxlet
