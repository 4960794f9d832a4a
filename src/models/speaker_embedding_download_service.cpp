#include "models/speaker_embedding_download_service.h"

#include <cassert>

#include "models/download_registry.h"
#include "models/model_hosts.h"
#include "models/model_layout.h"
#include "models/model_replacement.h"
#include "platform/files.h"
#include "platform/log.h"
#include "models/nemo/archive_reading.h"
#include "models/nemo/torch_pickle.h"
#include "models/wespeaker_checkpoint_converter.h"

namespace voxlet {

namespace fs = std::filesystem;

namespace {

SpeakerEmbeddingDownloadService* gShared = nullptr;

void logLine(LogLevel level, const std::string& text) { log(level, LogCategory::Audio, "[SpeakerEmbed] " + text); }

fs::path packagePath() { return model_layout::speakerEmbeddingDirectory() / std::string(model_layout::kSpeakerEmbeddingPackage); }

bool isContentError(const Error& error) {
  return error.code == kWeSpeakerCheckpointRefused || error.code == kTorchPickleRefused || error.code == kArchiveRefused;
}

}  // namespace

SpeakerEmbeddingDownloadService::SpeakerEmbeddingDownloadService(MainExecutor& main, UrlSessionFactory sessions,
                                                                 UserDefaults& defaults)
    : main_(main),
      defaults_(defaults),
      files_("com.voxlet.speaker-embedding.download"),
      pipeline_(main, std::move(sessions), files_) {
  mirroring_ = pipeline_.progress.subscribe([this](const ModelPipelineProgress& now) {
    if (now.stage != ModelPipelineStage::downloading && now.stage != ModelPipelineStage::converting) return;
    totalBytes = now.totalBytes;
    downloadedBytes = now.downloadedBytes;
    if (now.totalBytes >= 1) progress = static_cast<double>(now.downloadedBytes) / static_cast<double>(now.totalBytes);
  });
}

SpeakerEmbeddingDownloadService::~SpeakerEmbeddingDownloadService() {
  if (gShared == this) gShared = nullptr;
}

SpeakerEmbeddingDownloadService& SpeakerEmbeddingDownloadService::shared() {
  assert(gShared && "the composition root registers the shared SpeakerEmbeddingDownloadService");
  return *gShared;
}

void SpeakerEmbeddingDownloadService::setShared(SpeakerEmbeddingDownloadService* service) { gShared = service; }

fs::path SpeakerEmbeddingDownloadService::modelsDirectory() const { return model_layout::speakerEmbeddingDirectory(); }

fs::path SpeakerEmbeddingDownloadService::partialPackage() const {
  return modelsDirectory() / ("." + std::string(model_layout::kSpeakerEmbeddingPackage) + ".partial");
}

ModelPipelinePlan SpeakerEmbeddingDownloadService::plan() const {
  ModelPipelinePlan plan;
  plan.model = "speaker embedding";
  // The small configuration first: a repository without it fails before the large download.
  for (const char* file : {kWeSpeakerConfigFile, kWeSpeakerCheckpointFile})
    plan.files.push_back({file, speakerEmbeddingCheckpointURL(defaults_, file), "", 0});
  plan.staging = partialPackage();
  plan.target = packagePath();
  plan.largestFile = kLargestModel;
  plan.singleRangeBelow = 4096;
  plan.numberOfChunks = numberOfChunks;
  plan.requestTimeout = std::chrono::seconds(30);
  plan.resourceTimeout = std::chrono::seconds(300);
  plan.log = ChunkLogStyle{LogCategory::Audio, "[SpeakerEmbed] ", false, false, false, false};
  plan.convert = [](const fs::path& staging, const fs::path& target, const std::function<void(double)>&) {
    return convertWeSpeakerCheckpoint(staging, target);
  };
  plan.isContentError = isContentError;
  return plan;
}

void SpeakerEmbeddingDownloadService::pauseForQuit() {
  quitting_ = true;
  if (!isDownloading.get()) return;
  pipeline_.pause();
  logLine(LogLevel::INFO, "Download paused for quit, what it saved is kept");
}

Task<Status> SpeakerEmbeddingDownloadService::downloadIfNeeded() {
  if (quitting_) co_return Status(Error("Download was cancelled", kChunkErrorPaused));
  const auto key = packagePath();
  if (!DownloadRegistry::shared().find(key)) {
    recoverReplacedModel(key);
    if (model_layout::isSpeakerEmbeddingModelPresent()) ModelPipeline::removeConversionLeftovers(plan());
  }
  if (model_layout::isSpeakerEmbeddingModelPresent()) co_return Status::success();
  if (auto running = DownloadRegistry::shared().find(key)) {
    auto awaited = co_await running->wait();
    co_return awaited;
  }
  auto registered = DownloadRegistry::shared().begin(key);
  Status result = co_await run();
  DownloadRegistry::shared().end(key, result);
  co_return result;
}

Task<Status> SpeakerEmbeddingDownloadService::run() {
  isDownloading = true;
  progress = 0.0;
  downloadedBytes = 0;
  totalBytes = 0;
  error = std::nullopt;
  logLine(LogLevel::INFO, "Downloading model...");

  // NOTE: the task is named first (GCC 12 and temporaries in a co_await).
  auto running = pipeline_.run(plan());
  Status result = co_await std::move(running);
  if (!result.ok() && result.error().code == kPipelineCheckpointRefused)
    result = Error(result.error().message, kModelNotUsable);
  else if (!result.ok() && result.error().code == kPipelineConversionFailed)
    result = Error(result.error().message, kPackageNotPlaced);

  if (result.ok()) {
    logLine(LogLevel::INFO, "Model downloaded and ready");
  } else if (quitting_ && result.error().code == kChunkErrorPaused) {
    // Paused for the quit: nothing failed.
  } else {
    error = result.error().message;
    logLine(LogLevel::ERROR, "Download failed: " + result.error().message);
  }
  isDownloading = false;
  co_return result;
}

}  // namespace voxlet
