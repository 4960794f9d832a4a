#include "models/speaker_embedding_download_service.h"

#include <cassert>

#include "models/archive_extractor.h"
#include "models/download_registry.h"
#include "models/model_hosts.h"
#include "models/model_layout.h"
#include "platform/files.h"
#include "platform/log.h"

namespace voxlet {

namespace fs = std::filesystem;

namespace {
SpeakerEmbeddingDownloadService* gShared = nullptr;
void logLine(LogLevel level, const std::string& text) { log(level, LogCategory::Audio, "[SpeakerEmbed] " + text); }
}  // namespace

SpeakerEmbeddingDownloadService::SpeakerEmbeddingDownloadService(MainExecutor& main, UrlSessionFactory sessions,
                                                                 UserDefaults& defaults)
    : main_(main), sessions_(std::move(sessions)), defaults_(defaults), files_("com.voxlet.speaker-embedding.download") {}

SpeakerEmbeddingDownloadService::~SpeakerEmbeddingDownloadService() {
  if (gShared == this) gShared = nullptr;
  if (downloadTask_) downloadTask_->cancel();
  session_.reset();
}

SpeakerEmbeddingDownloadService& SpeakerEmbeddingDownloadService::shared() {
  assert(gShared && "the composition root registers the shared SpeakerEmbeddingDownloadService");
  return *gShared;
}

void SpeakerEmbeddingDownloadService::setShared(SpeakerEmbeddingDownloadService* service) { gShared = service; }

fs::path SpeakerEmbeddingDownloadService::modelsDirectory() const { return model_layout::speakerEmbeddingDirectory(); }

Task<Status> SpeakerEmbeddingDownloadService::downloadIfNeeded() {
  if (model_layout::isSpeakerEmbeddingModelPresent()) co_return Status::success();
  const auto archive = model_layout::speakerEmbeddingArchive();
  if (auto running = DownloadRegistry::shared().find(archive)) { auto awaited = co_await running->wait(); co_return awaited; }
  auto registered = DownloadRegistry::shared().begin(archive);
  Status result = co_await run();
  DownloadRegistry::shared().end(archive, result);
  co_return result;
}

Task<Status> SpeakerEmbeddingDownloadService::run() {
  isDownloading = true;
  progress = 0.0;
  error = std::nullopt;
  const fs::path archive = model_layout::speakerEmbeddingArchive();

  auto url = speakerEmbeddingArchiveURL(defaults_);
  Status result = url.ok() ? ensureDirectory(modelsDirectory()) : Status(url.error());
  if (result.ok()) {
    logLine(LogLevel::INFO, "Downloading model...");
    result = co_await downloadArchive(archive, *url);
  }
  if (result.ok()) {
    logLine(LogLevel::INFO, "Extracting archive...");
    const fs::path models = modelsDirectory().parent_path();
    // NOTE: captured by reference: GCC 12 may destroy a coroutine's by-value
    // argument twice, so the job holds nothing that needs destroying.
    result = co_await runOn(files_, [&archive, &models]() -> Status {
      std::error_code ec;
      if (!fs::exists(archive, ec)) return archiveNotFound();
      Status unpacked = extractModelArchive(archive, models, "speaker-embedding");
      if (!unpacked.ok()) {
        // A tar that cannot start is reported as it is; everything else is
        // an archive that did not give the model.
        const int code = unpacked.error().code;
        if (code == kArchiveTarFailed || code == kArchiveUnsafeMember || code == kArchiveTopFolderMissing)
          log(LogLevel::ERROR, LogCategory::Audio, "[SpeakerEmbed] " + unpacked.error().message);
        else
          return unpacked;
        return extractionFailed();
      }
      fs::remove(archive, ec);
      if (!model_layout::isSpeakerEmbeddingModelPresent()) return extractionFailed();
      return Status::success();
    });
  }

  if (result.ok()) {
    logLine(LogLevel::INFO, "Model downloaded and ready");
  } else {
    error = result.error().message;
    logLine(LogLevel::ERROR, "Download failed: " + result.error().message);
  }
  isDownloading = false;
  co_return result;
}

Task<Status> SpeakerEmbeddingDownloadService::downloadArchive(fs::path archive, std::string url) {
  UrlSessionConfiguration configuration;
  configuration.requestTimeout = std::chrono::seconds(30);
  configuration.resourceTimeout = std::chrono::seconds(300);
  session_ = sessions_(configuration);

  Completion<Status> done;
  DownloadTaskHandlers handlers;
  MainExecutor* main = &main_;
  auto alive = lifetime_.weak();
  handlers.onProgress = [this, main, alive](const DownloadProgress& p) {
    const double value = p.totalBytesExpected < 1
                             ? 0.0
                             : static_cast<double>(p.totalBytesWritten) / static_cast<double>(p.totalBytesExpected);
    main->post([this, alive, value] {
      if (alive.lock()) progress = value;
    });
  };
  handlers.onComplete = [done, main](Result<UrlDownloadResult> result, std::optional<std::string>) {
    Status status = result.ok() ? Status::success() : Status(result.error());
    // Every ending resolves the wait, a cancellation included.
    main->post([done, status] { done.resolve(status); });
  };
  UrlRequest request;
  request.url = std::move(url);
  downloadTask_ = session_->downloadTask(std::move(request), archive, std::move(handlers));
  Status status = co_await done;
  downloadTask_.reset();
  session_->invalidateAndCancel();
  session_.reset();
  co_return status;
}

}  // namespace voxlet
