#include "models/speaker_embedding_download_service.h"

#include <cassert>
#include <charconv>

#include "models/download_registry.h"
#include "models/model_hosts.h"
#include "models/model_layout.h"
#include "platform/files.h"
#include "platform/log.h"
#include "models/nemo/archive_reading.h"
#include "models/nemo/torch_pickle.h"
#include "models/wespeaker_checkpoint_converter.h"

namespace voxlet {

namespace fs = std::filesystem;

namespace {

SpeakerEmbeddingDownloadService* gShared = nullptr;

constexpr const char* kSizeMarker = ".size";

void logLine(LogLevel level, const std::string& text) { log(level, LogCategory::Audio, "[SpeakerEmbed] " + text); }

fs::path packagePath() { return model_layout::speakerEmbeddingDirectory() / std::string(model_layout::kSpeakerEmbeddingPackage); }

// The total of "bytes a-b/total"; none for "*" or anything malformed.
std::optional<int64_t> contentRangeTotal(const std::string& value) {
  const auto slash = value.rfind('/');
  if (value.rfind("bytes ", 0) != 0 || slash == std::string::npos) return std::nullopt;
  int64_t total = 0;
  const char* begin = value.data() + slash + 1;
  const char* end = value.data() + value.size();
  const auto parsed = std::from_chars(begin, end, total);
  if (parsed.ec != std::errc() || parsed.ptr != end || begin == end) return std::nullopt;
  return total;
}

// Chunk files of another size of the file would be stitched to the wrong
// bytes: they are kept only while the server reports the size they were cut for.
void keepChunksOnlyForSize(const fs::path& folder, int64_t size) {
  const auto marker = folder / kSizeMarker;
  if (readFile(marker).valueOr("") == std::to_string(size)) return;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) fs::remove_all(entry.path(), ec);
  (void)writeFileAtomically(marker, std::to_string(size));
}

// A file's chunks live in a folder of their own, so another size of one file
// never discards the other's.
fs::path chunkFolder(const fs::path& partial, const std::string& file) { return partial / ("." + file + ".chunks"); }

bool isContentError(const Error& error) {
  return error.code == kWeSpeakerCheckpointRefused || error.code == kTorchPickleRefused || error.code == kArchiveRefused;
}

}  // namespace

SpeakerEmbeddingDownloadService::SpeakerEmbeddingDownloadService(MainExecutor& main, UrlSessionFactory sessions,
                                                                 UserDefaults& defaults)
    : main_(main), sessions_(std::move(sessions)), defaults_(defaults), files_("com.voxlet.speaker-embedding.download") {}

SpeakerEmbeddingDownloadService::~SpeakerEmbeddingDownloadService() {
  if (gShared == this) gShared = nullptr;
  lifetime_.reset();
  probeSession_.reset();
  if (engine_) {
    engine_->pause();
    engine_->finish();
  }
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

Task<Status> SpeakerEmbeddingDownloadService::downloadIfNeeded() {
  if (model_layout::isSpeakerEmbeddingModelPresent()) co_return Status::success();
  const auto key = packagePath();
  if (auto running = DownloadRegistry::shared().find(key)) {
    auto awaited = co_await running->wait();
    co_return awaited;
  }
  auto registered = DownloadRegistry::shared().begin(key);
  Status result = co_await run();
  DownloadRegistry::shared().end(key, result);
  co_return result;
}

Task<Result<int64_t>> SpeakerEmbeddingDownloadService::probeSize(std::string url) {
  UrlSessionConfiguration configuration;
  configuration.requestTimeout = std::chrono::seconds(30);
  configuration.resourceTimeout = std::chrono::seconds(300);
  probeSession_ = sessions_(configuration);

  struct Answer {
    Status status;
    UrlResponse response;
  };
  Completion<Answer> done;
  auto response = std::make_shared<UrlResponse>();
  DataTaskHandlers handlers;
  // Only the one-byte answer is read: a server that ignores the range does
  // not get to send the whole file here.
  handlers.onResponse = [response](const UrlResponse& r) {
    *response = r;
    return r.statusCode == 206 ? ResponseDisposition::allow : ResponseDisposition::cancel;
  };
  handlers.onData = [](std::string_view) { return true; };
  MainExecutor* main = &main_;
  handlers.onComplete = [done, main, response](const Status& status) {
    main->post([done, status, response] { done.resolve(Answer{status, *response}); });
  };
  UrlRequest request;
  request.url = std::move(url);
  request.headers.emplace_back("Range", "bytes=0-0");
  auto task = probeSession_->dataTask(std::move(request), std::move(handlers));
  Answer answer = co_await done;
  task.reset();
  probeSession_->invalidateAndCancel();
  probeSession_.reset();

  const int code = answer.response.statusCode;
  if (code >= 400) co_return Error("HTTP " + std::to_string(code), kUrlErrorBadServerResponse);
  if (code != 206) {
    if (!answer.status.ok() && code == 0) co_return answer.status.error();
    co_return Error("The model server did not answer a byte-range request (HTTP " + std::to_string(code) + ")",
                    kNoByteRanges);
  }
  if (!answer.status.ok()) co_return answer.status.error();
  const auto total = contentRangeTotal(answer.response.header("Content-Range").value_or(""));
  if (!total || *total < 1 || *total > kLargestModel)
    co_return Error("The model server gave no usable size for the speaker embedding model (Content-Range \"" +
                        answer.response.header("Content-Range").value_or("") + "\")",
                    kChunkErrorRefused);
  co_return *total;
}

Task<Status> SpeakerEmbeddingDownloadService::fetchFile(const char* file, bool showProgress) {
  const fs::path partial = partialPackage();
  const fs::path complete = partial / file;
  std::error_code ec;
  if (fs::exists(complete, ec)) co_return Status::success();
  const std::string url = speakerEmbeddingCheckpointURL(defaults_, file);
  auto probed = co_await probeSize(url);
  if (!probed.ok()) co_return probed.error();
  const int64_t size = *probed;
  const fs::path folder = chunkFolder(partial, file);
  if (Status made = ensureDirectory(folder); !made.ok()) co_return made;
  keepChunksOnlyForSize(folder, size);
  if (showProgress) totalBytes = size;

  ChunkedDownloadOptions options;
  options.url = url;
  options.target = folder / file;
  options.totalBytes = size;
  options.numberOfChunks = size < 4096 ? 1 : numberOfChunks;
  options.session.requestTimeout = std::chrono::seconds(30);
  options.session.resourceTimeout = std::chrono::seconds(300);
  options.log = ChunkLogStyle{LogCategory::Audio, "[SpeakerEmbed] ", false, false, false, false};
  engine_ = std::make_unique<ChunkedDownload>(main_, sessions_, options);
  if (showProgress) chunkProgress_.follow(*engine_, downloadedBytes, progress, totalBytes);
  Status result = co_await engine_->fetch(nullptr);
  if (!result.ok()) co_return result;

  ChunkedDownload* engine = engine_.get();
  // NOTE: the job captures nothing that needs destroying (GCC 12 may destroy
  // a coroutine's by-value argument twice); the paths live in this frame.
  result = co_await runOn(files_, [engine, &folder, &complete, &options, size]() -> Status {
    VOXLET_TRY_STATUS(engine->merge());
    std::error_code ec;
    const auto actual = static_cast<int64_t>(fs::file_size(options.target, ec));
    if (ec || actual != size) {
      fs::remove_all(folder, ec);  // complete but wrong: resuming it would give the same file
      return Error("Downloaded speaker embedding model has " + std::to_string(ec ? 0 : actual) + " bytes, expected " +
                       std::to_string(size),
                   SpeakerEmbeddingDownloadService::kModelNotUsable);
    }
    engine->removeChunkFiles();
    fs::rename(options.target, complete, ec);
    if (ec) return Error("Cannot keep the downloaded " + complete.filename().string() + ": " + ec.message());
    fs::remove_all(folder, ec);
    return Status::success();
  });
  engine_->closeChunkHandles();
  engine_->finish();
  engine_.reset();
  co_return result;
}

Task<Status> SpeakerEmbeddingDownloadService::run() {
  isDownloading = true;
  progress = 0.0;
  downloadedBytes = 0;
  totalBytes = 0;
  error = std::nullopt;

  const fs::path partial = partialPackage();
  Status result = ensureDirectory(partial);
  if (result.ok()) {
    logLine(LogLevel::INFO, "Downloading model...");
    // The small configuration first, then the checkpoint, whose bytes are the progress shown.
    result = co_await fetchFile(kWeSpeakerConfigFile, false);
  }
  if (result.ok()) result = co_await fetchFile(kWeSpeakerCheckpointFile, true);
  if (result.ok()) {
    const fs::path package = packagePath();
    result = co_await runOn(files_, [&partial, &package]() -> Status {
      Status converted = convertWeSpeakerCheckpoint(partial, package);
      std::error_code ec;
      if (!converted.ok()) {
        if (!isContentError(converted.error()))
          return Error(converted.error().message, SpeakerEmbeddingDownloadService::kPackageNotPlaced);
        fs::remove_all(partial, ec);  // the same bytes would fail again
        return Error("Downloaded speaker embedding model is not usable: " + converted.error().message,
                     SpeakerEmbeddingDownloadService::kModelNotUsable);
      }
      fs::remove_all(partial, ec);  // the download is not needed once converted
      return Status::success();
    });
  }

  if (result.ok()) {
    logLine(LogLevel::INFO, "Model downloaded and ready");
  } else {
    error = result.error().message;
    logLine(LogLevel::ERROR, "Download failed: " + result.error().message);
  }
  finish();
  co_return result;
}

void SpeakerEmbeddingDownloadService::finish() {
  isDownloading = false;
  chunkProgress_.stop();
  if (engine_) {
    engine_->closeChunkHandles();
    engine_->finish();
    engine_.reset();
  }
}

}  // namespace voxlet
