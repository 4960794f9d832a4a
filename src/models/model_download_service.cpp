#include "models/model_download_service.h"

#include <cmath>
#include <cstdio>

#include "models/model_hosts.h"
#include "platform/files.h"
#include "platform/log.h"

namespace voxlet {

namespace {
ModelDownloadService* gShared = nullptr;

void logWhisper(LogLevel level, const std::string& text) { log(level, LogCategory::Whisper, text); }
}  // namespace

const std::map<WhisperModel, int64_t>& ModelDownloadService::expectedSizes() {
  static const std::map<WhisperModel, int64_t> sizes = {
      {WhisperModel::medium, 1'533'774'781},
      {WhisperModel::largev3, 3'095'033'483},
      // large-v3-turbo's Q8_0 file: its size is taken from the server.
  };
  return sizes;
}

ModelDownloadService::ModelDownloadService(MainExecutor& main, UrlSessionFactory sessions, UserDefaults& defaults,
                                           std::map<WhisperModel, int64_t> sizes, Executor* fileWork)
    : main_(main),
      sessions_(std::move(sessions)),
      defaults_(defaults),
      sizes_(std::move(sizes)),
      elapsedTimer_(main, std::chrono::seconds(1),
                    [this] {
                      if (const auto start = downloadStartTime.get())
                        elapsedSeconds = static_cast<int>(
                            std::chrono::duration_cast<std::chrono::seconds>(main_.clock().now() - *start).count());
                    }),
      files_("com.voxlet.model-download.files"),
      fileWork_(fileWork ? *fileWork : static_cast<Executor&>(files_)) {}

ModelDownloadService::~ModelDownloadService() {
  if (gShared == this) gShared = nullptr;
}

ModelDownloadService& ModelDownloadService::shared() {
  assert(gShared && "the composition root registers the shared ModelDownloadService");
  return *gShared;
}

void ModelDownloadService::setShared(ModelDownloadService* service) { gShared = service; }

Task<Status> ModelDownloadService::download(WhisperModel model) {
  bool known = false;
  for (auto m : kAllWhisperModels) known = known || m == model;
  if (!known) co_return Status(invalidModel());
  if (auto made = ensureDirectory(modelsDirectory()); !made.ok()) co_return made;

  const auto target = model_layout::whisperDownloadFile(model);
  std::shared_ptr<DownloadRegistry::Run> run;
  for (;;) {
    if (model_layout::isWhisperModelPresent(model)) {
      // Chunks a finished run could not remove would otherwise stay for good.
      if (!DownloadRegistry::shared().find(target)) {
        std::error_code ignored;
        for (int i = 0; i < numberOfChunks; ++i) std::filesystem::remove(model_layout::chunkFile(target, i), ignored);
        std::filesystem::remove(model_layout::whisperDownloadSizeFile(model), ignored);
      }
      co_return Status::success();
    }
    if (auto other = DownloadRegistry::shared().find(target)) {
      // The same model is on its way (from this instance or the other one).
      Status result = co_await other->wait();
      if (model_layout::isWhisperModelPresent(model)) co_return Status::success();
      co_return result.ok() ? Status(downloadFailed("the model file is missing after the download")) : result;
    }
    if (activeRun_) {
      // NOTE: one run per instance; a request for another model waits its turn.
      auto busy = activeRun_;
      (void)co_await busy->wait();
      continue;
    }
    run = DownloadRegistry::shared().begin(target);
    if (run) break;
  }
  activeRun_ = run;
  Status result = co_await runDownload(model, whisperModelURL(defaults_, model));
  activeRun_.reset();
  DownloadRegistry::shared().end(target, result);
  co_return result;
}

Task<Status> ModelDownloadService::runDownload(WhisperModel model, std::string url) {
  currentModel = model;
  isDownloading = true;
  error = std::nullopt;
  pauseRequested_ = false;
  auto size = co_await sizeOf(model, url);
  if (!size.ok()) {
    error = size.error().message;
    finish();
    co_return size.error();
  }
  totalBytes = *size;

  ChunkedDownloadOptions options;
  options.url = std::move(url);
  options.target = model_layout::whisperDownloadFile(model);
  options.totalBytes = totalBytes.get();
  options.numberOfChunks = numberOfChunks;
  options.session.requestTimeout = std::chrono::seconds(60);
  options.session.resourceTimeout = std::chrono::seconds(7200);
  options.log = ChunkLogStyle{LogCategory::Whisper, "", true, true, true, true};
  engine_ = std::make_unique<ChunkedDownload>(main_, sessions_, options);

  const int64_t sum = chunkProgress_.follow(*engine_, downloadedBytes, progress, totalBytes);
  if (sum >= 1)
    logWhisper(LogLevel::INFO, "Resuming from " + std::to_string(sum) + " bytes (" +
                                   std::to_string(static_cast<int>(progress.get() * 100)) + "%)");
  startElapsedTimer();

  Status fetched = co_await engine_->fetch([](int index, int64_t bytes) {
    logWhisper(LogLevel::INFO, "Chunk " + std::to_string(index) + " complete (" + std::to_string(bytes) + " bytes)");
  });

  Status result = fetched;
  if (fetched.ok()) {
    // Every chunk is in: a pause from here on lets the merge finish, since
    // the model is complete and nothing would be left to resume.
    ChunkedDownload* engine = engine_.get();
    result = co_await runOn(fileWork_, [engine] { return engine->merge(); });
  } else if (pauseRequested_) {
    result = cancelled();
  }

  if (result.ok()) {
    engine_->removeChunkFiles();
    std::error_code ignored;
    std::filesystem::remove(model_layout::whisperDownloadSizeFile(model), ignored);
    std::filesystem::remove(model_layout::refusedModelFile(model_layout::whisperDownloadFile(model)), ignored);
    if (pauseRequested_) error = std::nullopt;
    logWhisper(LogLevel::INFO, "Model saved to: " + model_layout::whisperDownloadFile(model).string());
  } else {
    const int code = result.error().code;
    if (code == kChunkErrorRefused || code == kChunkErrorIncomplete) result = downloadFailed(result.error().message);
    // A pause keeps the pause text that cancelDownload() published.
    if (result.error().code != kCancelled) error = result.error().message;
  }
  finish();
  co_return result;
}

Task<Result<int64_t>> ModelDownloadService::sizeOf(WhisperModel model, std::string url) {
  if (auto known = sizes_.find(model); known != sizes_.end()) co_return known->second;
  auto probed = co_await probeDownloadSize(sessions_, std::move(url));
  if (!probed.ok()) {
    logWhisper(LogLevel::ERROR, "Cannot learn the model's size: " + probed.error().message);
    co_return probed.error().code == kChunkErrorRefused ? downloadFailed(probed.error().message) : probed.error();
  }
  const int64_t size = *probed;
  if (size < 1 || size > kMaxModelBytes)
    co_return downloadFailed("the server reports a model of " + std::to_string(size) + " bytes");
  const auto sizeFile = model_layout::whisperDownloadSizeFile(model);
  if (const auto stored = readStoredSize(sizeFile); stored && *stored != size) {
    logWhisper(LogLevel::INFO, "The model on the server changed size (" + std::to_string(*stored) + " -> " +
                                   std::to_string(size) + " bytes); starting over");
    std::error_code ignored;
    for (int i = 0; i < numberOfChunks; ++i)
      std::filesystem::remove(model_layout::chunkFile(model_layout::whisperDownloadFile(model), i), ignored);
  }
  if (Status kept = writeFileAtomically(sizeFile, std::to_string(size) + "\n", 0600); !kept.ok()) co_return kept.error();
  co_return size;
}

void ModelDownloadService::finish() {
  isDownloading = false;
  stopElapsedTimer();
  chunkProgress_.stop();
  if (engine_) {
    engine_->closeChunkHandles();
    engine_->finish();
    engine_.reset();
  }
}

void ModelDownloadService::startElapsedTimer() {
  downloadStartTime = main_.clock().now();
  elapsedSeconds = 0;
  elapsedTimer_.stop();
  elapsedTimer_.start();
}

void ModelDownloadService::stopElapsedTimer() {
  elapsedTimer_.stop();
  downloadStartTime = std::nullopt;
}

std::optional<ModelDownloadService::PartialProgress> ModelDownloadService::partialProgress(WhisperModel model) const {
  int64_t sum = 0;
  for (int i = 0; i < numberOfChunks; ++i)
    sum += chunkFileSize(model_layout::chunkFile(model_layout::whisperDownloadFile(model), i));
  auto known = sizes_.find(model);
  const auto size = known != sizes_.end() ? std::optional<int64_t>(known->second)
                                          : readStoredSize(model_layout::whisperDownloadSizeFile(model));
  if (sum < 1 || !size || *size < 1) return std::nullopt;
  return PartialProgress{sum, *size, static_cast<int>(static_cast<double>(sum) / static_cast<double>(*size) * 100)};
}

void ModelDownloadService::cancelDownload() {
  if (engine_) {
    pauseRequested_ = true;
    engine_->pause();
  }
  isDownloading = false;
  error = std::string(kPausedText);
  logWhisper(LogLevel::INFO, "Download cancelled, chunks preserved");
}

void ModelDownloadService::closeChunkHandles() {
  if (engine_) engine_->closeChunkHandles();
}

std::string ModelDownloadService::elapsedTimeString() const {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%d:%02d", elapsedSeconds.get() / 60, elapsedSeconds.get() % 60);
  return buffer;
}

std::string ModelDownloadService::sizeString() const {
  const std::string downloaded = formatFixed(static_cast<double>(downloadedBytes.get()) / 1e6, 0);
  if (totalBytes.get() < 1) return downloaded + " MB";
  return downloaded + " / " + formatFixed(static_cast<double>(totalBytes.get()) / 1e6, 0) + " MB";
}

}  // namespace voxlet
