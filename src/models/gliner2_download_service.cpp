#include "models/gliner2_download_service.h"

#include "core/text_rules.h"

#include <cassert>

#include "models/archive_extractor.h"
#include "models/model_hosts.h"
#include "models/model_layout.h"
#include "platform/files.h"
#include "platform/log.h"

namespace voxlet {

namespace fs = std::filesystem;

namespace {
GLiNER2DownloadService* gShared = nullptr;

void logLine(LogLevel level, const std::string& text) { log(level, LogCategory::Bootstrap, "[GLiNER2] " + text); }
}  // namespace

GLiNER2DownloadService::GLiNER2DownloadService(MainExecutor& main, UrlSessionFactory sessions, UserDefaults& defaults,
                                               int64_t archiveSize)
    : main_(main),
      sessions_(std::move(sessions)),
      defaults_(defaults),
      archiveSize_(archiveSize),
      files_("com.voxlet.gliner2.download") {}

GLiNER2DownloadService::~GLiNER2DownloadService() {
  if (gShared == this) gShared = nullptr;
}

GLiNER2DownloadService& GLiNER2DownloadService::shared() {
  assert(gShared && "the composition root registers the shared GLiNER2DownloadService");
  return *gShared;
}

void GLiNER2DownloadService::setShared(GLiNER2DownloadService* service) { gShared = service; }

fs::path GLiNER2DownloadService::modelsDirectory() const { return model_layout::modelsDirectory(); }

std::string GLiNER2DownloadService::formatBytes(int64_t bytes) {
  return voxlet::formatBytes(bytes, SmallestByteUnit::kilobytes);
}

Task<Status> GLiNER2DownloadService::downloadModel() {
  if (model_layout::isEntityModelPresent()) {
    logLine(LogLevel::INFO, "Model already exists, skipping download");
    co_return Status::success();
  }
  auto url = entityModelArchiveURL(defaults_);
  if (!url.ok()) {
    error = url.error().message;
    logLine(LogLevel::ERROR, "Download failed: " + url.error().message);
    co_return url.error();
  }
  const auto archive = model_layout::entityModelArchive();
  if (auto running = DownloadRegistry::shared().find(archive)) {
    Status result = co_await running->wait();
    co_return model_layout::isEntityModelPresent() || !result.ok()
                  ? result
                  : Status(Error("Model files not found after extraction", kModelNotFound));
  }
  auto run = DownloadRegistry::shared().begin(archive);
  Status result = co_await runDownload(std::move(url).value());
  DownloadRegistry::shared().end(archive, result);
  (void)run;
  co_return result;
}

Task<Status> GLiNER2DownloadService::runDownload(std::string url) {
  isDownloading = true;
  progress = 0.0;
  downloadedBytes = 0;
  totalBytes = archiveSize_;
  error = std::nullopt;

  Status result = ensureDirectory(modelsDirectory());
  if (result.ok()) {
    ChunkedDownloadOptions options;
    options.url = std::move(url);
    options.target = model_layout::entityModelArchive();
    options.totalBytes = archiveSize_;
    options.numberOfChunks = numberOfChunks;
    options.session.requestTimeout = std::chrono::seconds(60);
    options.session.resourceTimeout = std::chrono::seconds(3600);
    options.log = ChunkLogStyle{LogCategory::Bootstrap, "[GLiNER2] ", false, false, false, false};
    // The archive is scratch that may fail to unpack; the chunks stay until it did.
    options.merge = ChunkMerge::copyEveryChunk;
    engine_ = std::make_unique<ChunkedDownload>(main_, sessions_, options);

    const int64_t sum = chunkProgress_.follow(*engine_, downloadedBytes, progress, totalBytes);
    if (sum >= 1)
      logLine(LogLevel::INFO, "Resuming from " + formatBytes(sum) + " (" +
                                  std::to_string(static_cast<int>(progress.get() * 100)) + "%)");

    result = co_await engine_->fetch(
        [](int index, int64_t) { logLine(LogLevel::INFO, "Chunk " + std::to_string(index) + " already complete"); });
  }

  if (result.ok()) {
    ChunkedDownload* engine = engine_.get();
    const fs::path models = modelsDirectory();
    // NOTE: the job captures nothing that needs destroying (GCC 12 may destroy
    // a coroutine's by-value argument twice); `models` lives in this frame.
    result = co_await runOn(files_, [engine, &models]() -> Status {
      VOXLET_TRY_STATUS(engine->merge());
      const auto archive = model_layout::entityModelArchive();
      std::error_code ec;
      if (!fs::exists(archive, ec)) return Error("Archive not found after merge", kArchiveNotFound);
      logLine(LogLevel::INFO, "Extracting archive...");
      Status unpacked = extractModelArchive(archive, models, "gliner2");
      if (!unpacked.ok()) {
        switch (unpacked.error().code) {
          case kArchiveTarFailed: return Error(unpacked.error().message, kTarFailed);
          case kArchiveUnsafeMember: return Error(unpacked.error().message, kArchiveRefused);
          case kArchiveTopFolderMissing: return Error("Model files not found after extraction", kModelNotFound);
          default: return unpacked;
        }
      }
      if (!model_layout::isEntityModelPresent()) return Error("Model files not found after extraction", kModelNotFound);
      return Status::success();
    });
  }

  if (result.ok()) {
    engine_->removeChunkFiles();
    std::error_code ignored;
    fs::remove(model_layout::entityModelArchive(), ignored);
    logLine(LogLevel::INFO, "Model downloaded and extracted successfully");
  } else {
    error = result.error().message;
    logLine(LogLevel::ERROR, "Download failed: " + result.error().message);
  }
  finish();
  co_return result;
}

void GLiNER2DownloadService::finish() {
  isDownloading = false;
  chunkProgress_.stop();
  if (engine_) {
    engine_->closeChunkHandles();
    engine_->finish();
    engine_.reset();
  }
}

}  // namespace voxlet
