#include "models/parakeet_download_service.h"

#include <cstdio>

#include "models/model_hosts.h"
#include "models/nemo/parakeet_nemo_converter.h"
#include "platform/files.h"
#include "platform/log.h"

namespace voxlet {

namespace fs = std::filesystem;

namespace {

void logParakeet(LogLevel level, const std::string& text) { log(level, LogCategory::Whisper, "[Parakeet] " + text); }

}  // namespace

ParakeetDownloadService::ParakeetDownloadService(MainExecutor& main, UrlSessionFactory sessions, UserDefaults& defaults,
                                                 Executor* fileWork)
    : main_(main),
      defaults_(defaults),
      elapsedTimer_(main, std::chrono::seconds(1),
                    [this] {
                      if (const auto start = downloadStartTime.get())
                        elapsedSeconds = static_cast<int>(
                            std::chrono::duration_cast<std::chrono::seconds>(main_.clock().now() - *start).count());
                    }),
      files_("com.voxlet.parakeet-download.files"),
      fileWork_(fileWork ? *fileWork : static_cast<Executor&>(files_)),
      pipeline_(main, std::move(sessions), fileWork_) {
  mirroring_ = pipeline_.progress.subscribe([this](const ModelPipelineProgress& now) { mirror(now); });
}

ParakeetDownloadService::~ParakeetDownloadService() = default;

ModelPipelinePlan ParakeetDownloadService::plan() const {
  ModelPipelinePlan plan;
  plan.model = "Parakeet";
  const auto checkpoint = model_layout::parakeetCheckpointFile();
  plan.files.push_back({checkpoint.filename().string(), parakeetCheckpointURL(defaults_), "", 0});
  plan.staging = model_layout::parakeetDirectory();
  plan.target = model_layout::parakeetModelFile();
  plan.ownsStaging = false;  // the model file lives there too
  plan.largestFile = kMaxCheckpointBytes;
  // The 8-bit model is well under half the checkpoint's 32-bit weights.
  plan.conversionRoom = 0.5;
  plan.singleRangeBelow = 0;
  plan.numberOfChunks = numberOfChunks;
  plan.requestTimeout = std::chrono::seconds(60);
  plan.resourceTimeout = std::chrono::seconds(7200);
  plan.log = ChunkLogStyle{LogCategory::Whisper, "[Parakeet] ", true, true, true, true};
  plan.convert = [quitting = quitting_](const fs::path& staging, const fs::path& target,
                                        const std::function<void(double)>& progress) {
    // 8-bit matrices: the encoder, most of the wait after a dictation, runs
    // about 1.5 times faster than with f16 on a CPU.
    ParakeetConversionOptions options;
    options.matrices = ParakeetConversionOptions::Matrices::q8_0;
    options.progress = progress;
    options.stopRequested = [quitting] { return quitting->load(); };
    return convertParakeetNemo(staging / std::string(model_layout::kParakeetCheckpointFileName), target, options);
  };
  plan.isContentError = [](const Error& error) { return isCheckpointContentError(error); };
  plan.isStopped = [](const Error& error) { return error.code == kParakeetConversionStopped; };
  return plan;
}

void ParakeetDownloadService::mirror(const ModelPipelineProgress& now) {
  const bool converting = now.stage == ModelPipelineStage::converting;
  if (isConverting.get() != converting) isConverting = converting;
  if (now.stage == ModelPipelineStage::downloading || converting) {
    totalBytes = now.totalBytes;
    downloadedBytes = now.downloadedBytes;
    if (now.totalBytes >= 1)
      progress = static_cast<double>(now.downloadedBytes) / static_cast<double>(now.totalBytes);
  }
}

Task<Status> ParakeetDownloadService::download() {
  if (quitting_->load()) co_return Status(Error("Download was cancelled", kChunkErrorPaused));
  const auto target = model_layout::parakeetModelFile();
  if (model_layout::isParakeetModelPresent() && !DownloadRegistry::shared().find(target))
    ModelPipeline::removeConversionLeftovers(plan());
  std::shared_ptr<DownloadRegistry::Run> run;
  for (;;) {
    if (model_layout::isParakeetModelPresent()) co_return Status::success();
    if (auto other = DownloadRegistry::shared().find(target)) {
      Status result = co_await other->wait();
      if (model_layout::isParakeetModelPresent()) co_return Status::success();
      co_return result.ok() ? Status(Error("The Parakeet model file is missing after the download")) : result;
    }
    run = DownloadRegistry::shared().begin(target);
    if (run) break;
  }
  activeRun_ = run;
  Status result = co_await runDownload();
  activeRun_.reset();
  DownloadRegistry::shared().end(target, result);
  co_return result;
}

Task<Status> ParakeetDownloadService::runDownload() {
  isDownloading = true;
  error = std::nullopt;
  discardRequested_ = false;
  downloadStartTime = main_.clock().now();
  elapsedSeconds = 0;
  elapsedTimer_.stop();
  elapsedTimer_.start();
  logParakeet(LogLevel::INFO, "Downloading " + parakeetCheckpointURL(defaults_));
  // NOTE: the task is named first (GCC 12 and temporaries in a co_await).
  auto running = pipeline_.run(plan());
  Status result = co_await std::move(running);
  if (result.ok()) logParakeet(LogLevel::INFO, "Model saved to: " + model_layout::parakeetModelFile().string());
  if (!result.ok() && result.error().code != kChunkErrorPaused) error = result.error().message;
  if (!result.ok() && result.error().code == kChunkErrorPaused && discardRequested_) {
    (void)underDownloadLock(model_layout::parakeetModelFile(), [this] { ModelPipeline::removeStagedFiles(plan()); });
    error = std::nullopt;
  }
  isDownloading = false;
  if (isConverting.get()) isConverting = false;
  elapsedTimer_.stop();
  downloadStartTime = std::nullopt;
  co_return result;
}

void ParakeetDownloadService::cancelDownload() {
  pipeline_.pause();
  isDownloading = false;
  error = std::string(kPausedText);
  logParakeet(LogLevel::INFO, "Download cancelled, chunks preserved");
}

void ParakeetDownloadService::discardDownload() {
  if (!activeRun_) {
    // Another instance's run is left to its owner.
    if (DownloadRegistry::shared().find(model_layout::parakeetModelFile())) return;
    // So is another Voxlet's.
    if (!underDownloadLock(model_layout::parakeetModelFile(), [this] { ModelPipeline::removeStagedFiles(plan()); }))
      return;
    pipeline_.forgetSavedPart();
    error = std::nullopt;
    logParakeet(LogLevel::INFO, "Saved part of the download deleted");
    return;
  }
  discardRequested_ = true;
  pipeline_.pause();
  isDownloading = false;
  error = std::nullopt;
  logParakeet(LogLevel::INFO, "Download cancelled, chunks deleted");
}

std::optional<ModelPipeline::SavedPart> ParakeetDownloadService::savedPart() const {
  return ModelPipeline::savedPart(plan());
}

void ParakeetDownloadService::forgetFailure() {
  if (isDownloading.get()) return;
  pipeline_.forgetFailure();
  error = std::nullopt;
}

void ParakeetDownloadService::closeChunkHandles() { pipeline_.closeChunkHandles(); }

void ParakeetDownloadService::pauseForQuit() {
  quitting_->store(true);
  if (!activeRun_) return;
  pipeline_.pause();
  logParakeet(LogLevel::INFO, "Download paused for quit, what it saved is kept");
}

void ParakeetDownloadService::removeLeftovers() {
  // A run of this process (none yet at start) owns what it stages.
  if (DownloadRegistry::shared().find(model_layout::parakeetModelFile())) return;
  fileWork_.post([plan = plan()] {
    if (model_layout::isParakeetModelPresent()) ModelPipeline::removeConversionLeftovers(plan);
  });
}

std::string ParakeetDownloadService::elapsedTimeString() const {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%d:%02d", elapsedSeconds.get() / 60, elapsedSeconds.get() % 60);
  return buffer;
}

std::string ParakeetDownloadService::sizeString() const {
  const std::string downloaded = formatFixed(static_cast<double>(downloadedBytes.get()) / 1e6, 0);
  if (totalBytes.get() < 1) return downloaded + " MB";
  return downloaded + " / " + formatFixed(static_cast<double>(totalBytes.get()) / 1e6, 0) + " MB";
}

}  // namespace voxlet
