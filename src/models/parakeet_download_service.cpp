#include "models/parakeet_download_service.h"

#include <cstdio>

#include "models/download_size_probe.h"
#include "models/model_hosts.h"
#include "models/nemo/parakeet_nemo_converter.h"
#include "platform/files.h"
#include "platform/log.h"

namespace voxlet {

namespace fs = std::filesystem;

namespace {

void logParakeet(LogLevel level, const std::string& text) { log(level, LogCategory::Whisper, "[Parakeet] " + text); }

Error downloadFailed(const std::string& message) { return Error("Download failed: " + message, 1); }
Error cancelled() { return Error("Download was cancelled", kChunkErrorPaused); }

std::optional<int64_t> readSizeFile() {
  auto text = readFile(model_layout::parakeetCheckpointSizeFile());
  if (!text.ok()) return std::nullopt;
  std::string_view view = *text;
  while (!view.empty() && (view.back() == '\n' || view.back() == ' ')) view.remove_suffix(1);
  return parseByteCount(view);
}

// Written before a conversion starts and removed when it ends, whatever the
// outcome: found at the next start, it tells of a conversion that took the
// process down.
fs::path conversionMarkerFile() {
  const fs::path checkpoint = model_layout::parakeetCheckpointFile();
  return checkpoint.parent_path() / (checkpoint.filename().string() + ".conversion-started");
}

void removeCheckpointFiles() {
  std::error_code ignored;
  fs::remove(conversionMarkerFile(), ignored);
  for (int i = 0; i < ParakeetDownloadService::numberOfChunks; ++i)
    fs::remove(model_layout::chunkFile(model_layout::parakeetCheckpointFile(), i), ignored);
  fs::remove(model_layout::parakeetCheckpointFile(), ignored);
  fs::remove(model_layout::parakeetCheckpointSizeFile(), ignored);
}

}  // namespace

ParakeetDownloadService::ParakeetDownloadService(MainExecutor& main, UrlSessionFactory sessions, UserDefaults& defaults,
                                                 Executor* fileWork)
    : main_(main),
      sessions_(std::move(sessions)),
      defaults_(defaults),
      elapsedTimer_(main, std::chrono::seconds(1),
                    [this] {
                      if (const auto start = downloadStartTime.get())
                        elapsedSeconds = static_cast<int>(
                            std::chrono::duration_cast<std::chrono::seconds>(main_.clock().now() - *start).count());
                    }),
      files_("com.voxlet.parakeet-download.files"),
      fileWork_(fileWork ? *fileWork : static_cast<Executor&>(files_)) {}

ParakeetDownloadService::~ParakeetDownloadService() = default;

Task<Status> ParakeetDownloadService::download() {
  const auto target = model_layout::parakeetModelFile();
  std::shared_ptr<DownloadRegistry::Run> run;
  for (;;) {
    if (model_layout::isParakeetModelPresent()) co_return Status::success();
    if (auto other = DownloadRegistry::shared().find(target)) {
      Status result = co_await other->wait();
      if (model_layout::isParakeetModelPresent()) co_return Status::success();
      co_return result.ok() ? Status(downloadFailed("the model file is missing after the download")) : result;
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
  pauseRequested_ = false;
  Status result = ensureDirectory(model_layout::parakeetDirectory());
  // A checkpoint merged by an earlier run whose conversion failed is
  // converted again without a download.
  std::error_code ec;
  if (result.ok() && fs::exists(conversionMarkerFile(), ec)) {
    // A checkpoint that crashed the conversion would crash it at every start.
    logParakeet(LogLevel::WARN, "The last conversion of the Parakeet checkpoint never finished; "
                                "the checkpoint is deleted and downloaded afresh");
    removeCheckpointFiles();
  }
  if (result.ok() && !fs::is_regular_file(model_layout::parakeetCheckpointFile(), ec)) {
    result = co_await fetchCheckpoint(parakeetCheckpointURL(defaults_));
  }
  if (result.ok()) result = co_await convert();
  if (!result.ok() && result.error().code != kChunkErrorPaused) error = result.error().message;
  finish();
  co_return result;
}

Task<Result<int64_t>> ParakeetDownloadService::probeSize(std::string url) {
  co_return co_await probeDownloadSize(sessions_, std::move(url));
}

Task<Status> ParakeetDownloadService::fetchCheckpoint(std::string url) {
  logParakeet(LogLevel::INFO, "Downloading " + url);
  auto probed = co_await probeSize(url);
  if (!probed.ok()) {
    logParakeet(LogLevel::ERROR, "Cannot learn the checkpoint's size: " + probed.error().message);
    co_return probed.error().code == kChunkErrorRefused ? downloadFailed(probed.error().message) : probed.error();
  }
  const int64_t size = *probed;
  if (size < 1 || size > kMaxCheckpointBytes)
    co_return downloadFailed("the server reports a checkpoint of " + std::to_string(size) + " bytes");
  if (const auto stored = readSizeFile(); stored && *stored != size) {
    logParakeet(LogLevel::INFO, "The checkpoint on the server changed size (" + std::to_string(*stored) + " -> " +
                                    std::to_string(size) + " bytes); starting over");
    removeCheckpointFiles();
  }
  if (Status kept = writeFileAtomically(model_layout::parakeetCheckpointSizeFile(), std::to_string(size) + "\n", 0600);
      !kept.ok())
    co_return kept;
  totalBytes = size;

  ChunkedDownloadOptions options;
  options.url = std::move(url);
  options.target = model_layout::parakeetCheckpointFile();
  options.totalBytes = size;
  options.numberOfChunks = numberOfChunks;
  options.session.requestTimeout = std::chrono::seconds(60);
  options.session.resourceTimeout = std::chrono::seconds(7200);
  options.log = ChunkLogStyle{LogCategory::Whisper, "[Parakeet] ", true, true, true, true};
  engine_ = std::make_unique<ChunkedDownload>(main_, sessions_, options);

  const int64_t sum = chunkProgress_.follow(*engine_, downloadedBytes, progress, totalBytes);
  if (sum >= 1)
    logParakeet(LogLevel::INFO, "Resuming from " + std::to_string(sum) + " bytes (" +
                                    std::to_string(static_cast<int>(progress.get() * 100)) + "%)");
  downloadStartTime = main_.clock().now();
  elapsedSeconds = 0;
  elapsedTimer_.stop();
  elapsedTimer_.start();

  Status fetched = co_await engine_->fetch([](int index, int64_t bytes) {
    logParakeet(LogLevel::INFO, "Chunk " + std::to_string(index) + " complete (" + std::to_string(bytes) + " bytes)");
  });
  Status result = fetched;
  if (fetched.ok()) {
    ChunkedDownload* engine = engine_.get();
    result = co_await runOn(fileWork_, [engine] { return engine->merge(); });
    if (result.ok()) engine_->removeChunkFiles();
  } else if (pauseRequested_) {
    result = cancelled();
  }
  if (!result.ok() && (result.error().code == kChunkErrorRefused || result.error().code == kChunkErrorIncomplete))
    result = downloadFailed(result.error().message);
  co_return result;
}

Task<Status> ParakeetDownloadService::convert() {
  isConverting = true;
  const auto checkpoint = model_layout::parakeetCheckpointFile();
  const auto target = model_layout::parakeetModelFile();
  logParakeet(LogLevel::INFO, "Converting " + checkpoint.filename().string() + " into " + target.filename().string());
  const auto started = main_.clock().now();
  if (Status marked = writeFileAtomically(conversionMarkerFile(), "", 0600); !marked.ok()) {
    isConverting = false;
    co_return Error("Cannot convert the Parakeet checkpoint: " + marked.error().message);
  }
  // NOTE: the task is named first; GCC 12 destroys a lambda's non-trivial
  // captures twice when the lambda is a temporary inside a co_await.
  auto converting = runOn(fileWork_, [checkpoint, target] {
    // 8-bit matrices: the encoder, most of the wait after a dictation, runs
    // about 1.5 times faster than with f16 on a CPU.
    ParakeetConversionOptions options;
    options.matrices = ParakeetConversionOptions::Matrices::q8_0;
    return convertParakeetNemo(checkpoint, target, options);
  });
  Status converted = co_await std::move(converting);
  isConverting = false;
  std::error_code ignored;
  fs::remove(conversionMarkerFile(), ignored);
  if (converted.ok()) {
    removeCheckpointFiles();
    const double seconds = std::chrono::duration<double>(main_.clock().now() - started).count();
    logParakeet(LogLevel::INFO, "Conversion completed in " + formatFixed(seconds, 2) + "s");
    logParakeet(LogLevel::INFO, "Model saved to: " + target.string());
    co_return Status::success();
  }
  logParakeet(LogLevel::ERROR, "Cannot convert the Parakeet checkpoint: " + converted.error().message);
  // An unusable checkpoint is fetched afresh next time; one that could not
  // be converted for a file error here (a full disk) is kept.
  if (isCheckpointContentError(converted.error())) removeCheckpointFiles();
  co_return Error("Cannot convert the Parakeet checkpoint: " + converted.error().message, converted.error().code);
}

void ParakeetDownloadService::finish() {
  isDownloading = false;
  if (isConverting.get()) isConverting = false;
  elapsedTimer_.stop();
  downloadStartTime = std::nullopt;
  chunkProgress_.stop();
  if (engine_) {
    engine_->closeChunkHandles();
    engine_->finish();
    engine_.reset();
  }
}

void ParakeetDownloadService::cancelDownload() {
  if (engine_) {
    pauseRequested_ = true;
    engine_->pause();
  }
  isDownloading = false;
  error = std::string(kPausedText);
  logParakeet(LogLevel::INFO, "Download cancelled, chunks preserved");
}

void ParakeetDownloadService::closeChunkHandles() {
  if (engine_) engine_->closeChunkHandles();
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
