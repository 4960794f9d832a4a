#include "models/model_download_service.h"

#include <cmath>
#include <cstdio>

#include "core/text_rules.h"
#include "models/free_space.h"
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
      {WhisperModel::largev3turbo, 1'624'238'531},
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
  if (quitting_) co_return Status(cancelled());
  if (auto made = ensureDirectory(modelsDirectory()); !made.ok()) co_return made;

  const auto target = model_layout::whisperModelFile(model);
  std::shared_ptr<DownloadRegistry::Run> run;
  for (;;) {
    if (model_layout::isWhisperModelPresent(model)) {
      // Chunks a finished run could not remove would otherwise stay for good.
      // So would the lock file of a run that was killed.
      if (!DownloadRegistry::shared().find(target)) {
        (void)underDownloadLock(target, [&target] {
          std::error_code ignored;
          for (int i = 0; i < numberOfChunks; ++i) std::filesystem::remove(model_layout::chunkFile(target, i), ignored);
        });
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
      if (quitting_) co_return Status(cancelled());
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
  discardRequested_ = false;
  auto size = sizes_.find(model);
  totalBytes = size == sizes_.end() ? 0 : size->second;

  // Another Voxlet on this home may be writing these chunk files: this one
  // follows its progress from the files until it is done or gone.
  const auto target = model_layout::whisperModelFile(model);
  auto locked = co_await waitForDownloadLock(
      main_, target, [this] { return !pauseRequested_ && !quitting_; },
      [this, model] {
        if (auto saved = partialProgress(model)) {
          downloadedBytes = saved->bytesOnDisk;
          progress = static_cast<double>(saved->bytesOnDisk) / static_cast<double>(saved->expectedSize);
        }
      },
      LogCategory::Whisper, "");
  if (!locked.ok() || !locked->lock.held() || model_layout::isWhisperModelPresent(model)) {
    Status ended = !locked.ok() ? Status(locked.error()) : locked->lock.held() ? Status::success() : Status(cancelled());
    if (ended.ok()) logWhisper(LogLevel::INFO, "Model saved to: " + target.string());
    else if (ended.error().code != kCancelled) error = ended.error().message;
    finish();
    co_return ended;
  }
  const DownloadLock held = std::move(locked->lock);

  ChunkedDownloadOptions options;
  options.url = std::move(url);
  options.target = target;
  options.totalBytes = totalBytes.get();
  options.numberOfChunks = numberOfChunks;
  options.session.requestTimeout = std::chrono::seconds(60);
  options.session.resourceTimeout = std::chrono::seconds(7200);
  options.log = ChunkLogStyle{LogCategory::Whisper, "", true, true, true, true};
  engine_ = std::make_unique<ChunkedDownload>(main_, sessions_, options);

  // What is still to come, and the chunks the merge copies onto chunk 0.
  const int64_t total = totalBytes.get();
  const int64_t saved = savedChunkBytes(options.target, total, numberOfChunks);
  const auto& ranges = engine_->ranges();
  const int64_t mergeRoom = ranges.empty() ? 0 : total - ranges.front().length();
  if (Status room = checkFreeSpace(modelsDirectory(), total - saved + mergeRoom, "Whisper model"); !room.ok()) {
    logWhisper(LogLevel::ERROR, room.error().message);
    error = room.error().message;
    finish();
    co_return room;
  }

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
    // Deleting the rest goes with it: unlinking a gigabyte of chunks and a
    // damaged copy set aside held the window for 0.4 s as the download ended.
    ChunkedDownload* engine = engine_.get();
    const auto* target = &options.target;
    result = co_await runOn(fileWork_, [engine, target] {
      Status merged = engine->merge();
      if (merged.ok()) {
        engine->removeChunkFiles();
        std::error_code ignored;
        std::filesystem::remove(model_layout::refusedModelFile(*target), ignored);
      }
      return merged;
    });
  } else if (pauseRequested_) {
    result = cancelled();
  }

  if (result.ok()) {
    if (pauseRequested_) error = std::nullopt;
    logWhisper(LogLevel::INFO, "Model saved to: " + model_layout::whisperModelFile(model).string());
  } else {
    const int code = result.error().code;
    if (code == kChunkErrorRefused || code == kChunkErrorIncomplete) result = downloadFailed(result.error().message);
    if (code == kDownloadRanOutOfSpace) {
      // What it wrote would keep the disk full: it goes, and the row says so.
      logWhisper(LogLevel::ERROR, result.error().message + "; the partial download is removed");
      ChunkedDownload* engine = engine_.get();
      co_await runOn(fileWork_, [engine] { engine->removeChunkFiles(); });
      result = ranOutOfSpace("Whisper model");
    }
    // A pause keeps the pause text that cancelDownload() published.
    if (result.error().code != kCancelled) error = result.error().message;
    if (discardRequested_ && result.error().code == kCancelled) {
      // Off the main thread, as after a merge: the saved part can be a gigabyte.
      ChunkedDownload* engine = engine_.get();
      co_await runOn(fileWork_, [engine] { engine->removeChunkFiles(); });
      error = std::nullopt;
    }
  }
  finish();
  co_return result;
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
  auto size = sizes_.find(model);
  if (size == sizes_.end() || size->second < 1) return std::nullopt;
  const int64_t sum = savedChunkBytes(model_layout::whisperModelFile(model), size->second, numberOfChunks);
  if (sum < 1) return std::nullopt;
  return PartialProgress{sum, size->second,
                         static_cast<int>(static_cast<double>(sum) / static_cast<double>(size->second) * 100)};
}

void ModelDownloadService::cancelDownload() {
  // Also a run still waiting for another Voxlet's.
  if (isDownloading.get()) pauseRequested_ = true;
  if (engine_) {
    pauseRequested_ = true;
    engine_->pause();
  }
  isDownloading = false;
  error = std::string(kPausedText);
  logWhisper(LogLevel::INFO, "Download cancelled, chunks preserved");
}

void ModelDownloadService::discardDownload() {
  if (!engine_) return;
  discardRequested_ = true;
  pauseRequested_ = true;
  engine_->pause();
  isDownloading = false;
  error = std::nullopt;
  logWhisper(LogLevel::INFO, "Download cancelled, chunks deleted");
}

void ModelDownloadService::discardSavedDownload(WhisperModel model) {
  if (engine_ && currentModel.get() == model) {
    discardDownload();
    return;
  }
  const auto target = model_layout::whisperModelFile(model);
  if (DownloadRegistry::shared().find(target)) return;
  // Nor is another Voxlet's.
  const bool removed = underDownloadLock(target, [&target] {
    std::error_code ignored;
    for (int i = 0; i < numberOfChunks; ++i) std::filesystem::remove(model_layout::chunkFile(target, i), ignored);
  });
  if (!removed) return;
  if (currentModel.get() == model) error = std::nullopt;
  logWhisper(LogLevel::INFO, "Saved part of " + std::string(rawValue(model)) + " deleted");
}

void ModelDownloadService::closeChunkHandles() {
  if (engine_) engine_->closeChunkHandles();
}

void ModelDownloadService::pauseForQuit() {
  quitting_ = true;
  if (!isDownloading.get()) return;
  pauseRequested_ = true;
  if (engine_) engine_->pause();
  logWhisper(LogLevel::INFO, "Download paused for quit, chunks preserved");
}

std::string ModelDownloadService::elapsedTimeString() const {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%d:%02d", elapsedSeconds.get() / 60, elapsedSeconds.get() % 60);
  return buffer;
}

// NOTE: in the units the bootstrap's card uses for the same download, so a
// file reads alike wherever it shows ("24.9 MB / 1.62 GB").
std::string ModelDownloadService::sizeString() const {
  const std::string downloaded = formatBytes(downloadedBytes.get(), SmallestByteUnit::kilobytes);
  if (totalBytes.get() < 1) return downloaded;
  return downloaded + " / " + formatBytes(totalBytes.get(), SmallestByteUnit::kilobytes);
}

std::string ModelDownloadService::savedString(const PartialProgress& saved) {
  return "Paused \u00b7 " + formatBytes(saved.bytesOnDisk, SmallestByteUnit::kilobytes) + " / " +
         formatBytes(saved.expectedSize, SmallestByteUnit::kilobytes) + " saved";
}

}  // namespace voxlet
