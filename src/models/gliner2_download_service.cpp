#include "models/gliner2_download_service.h"

#include "core/text_rules.h"

#include <algorithm>
#include <cassert>
#include <nlohmann/json.hpp>
#include <set>

#include "models/download_size_probe.h"
#include "models/file_digest.h"
#include "models/gliner2_checkpoint_converter.h"
#include "models/model_hosts.h"
#include "models/model_layout.h"
#include "platform/files.h"
#include "platform/log.h"

namespace voxlet {

namespace fs = std::filesystem;

namespace {
GLiNER2DownloadService* gShared = nullptr;

// The manifest is a few hundred bytes; anything far larger is not one.
constexpr size_t kManifestLimit = 1 << 20;

void logLine(LogLevel level, const std::string& text) { log(level, LogCategory::Bootstrap, "[GLiNER2] " + text); }

bool isSha256(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

int chunksFor(int64_t size) {
  return size < GLiNER2DownloadService::kSingleChunkBelow ? 1 : GLiNER2DownloadService::numberOfChunks;
}

// Bytes of `file` already in the staging folder: the whole file when it is
// there at its size, else what its chunk files hold. A finished file of
// another size is stale and goes.
int64_t bytesOnDisk(const fs::path& staging, const EntityModelFile& file) {
  const fs::path target = staging / file.path;
  std::error_code ec;
  if (fs::exists(target, ec)) {
    if (chunkFileSize(target) == file.size) return file.size;
    fs::remove(target, ec);
  }
  const auto ranges = cutRanges(file.size, chunksFor(file.size));
  int64_t sum = 0;
  for (size_t i = 0; i < ranges.size(); ++i)
    sum += std::min(chunkFileSize(model_layout::chunkFile(target, static_cast<int>(i))), ranges[i].length());
  return sum;
}

}  // namespace

Result<std::vector<EntityModelFile>> parseEntityModelManifest(std::string_view json) {
  const auto root = nlohmann::json::parse(json, nullptr, false);
  if (root.is_discarded() || !root.is_object() || !root.contains("files") || !root["files"].is_object())
    return Error("not a manifest of files");
  const auto& files = root["files"];
  std::vector<EntityModelFile> result;
  auto read = [&](std::string_view path, bool required) -> Status {
    const std::string name(path);
    if (!files.contains(name)) return required ? Status(Error("it lists no " + name)) : Status::success();
    const auto& entry = files[name];
    if (!entry.is_object() || !entry.contains("size") || !entry["size"].is_number_integer() || !entry.contains("sha256") ||
        !entry["sha256"].is_string())
      return Error("the entry of " + name + " has no size or SHA-256");
    EntityModelFile file{name, entry["size"].get<int64_t>(), entry["sha256"].get<std::string>()};
    if (file.size < 1) return Error("the entry of " + name + " has no size or SHA-256");
    if (!isSha256(file.sha256)) return Error("the SHA-256 of " + name + " is not 64 hexadecimal digits");
    result.push_back(std::move(file));
    return Status::success();
  };
  for (const auto path : model_layout::kEntityModelFiles) VOXLET_TRY_STATUS(read(path, true));
  VOXLET_TRY_STATUS(read(model_layout::kEntityModelOptionalFile, false));
  return result;
}

GLiNER2DownloadService::GLiNER2DownloadService(MainExecutor& main, UrlSessionFactory sessions, UserDefaults& defaults)
    : main_(main), sessions_(std::move(sessions)), defaults_(defaults), files_("com.voxlet.gliner2.download") {}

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
  auto url = entityModelRepoURL(defaults_);
  if (!url.ok()) {
    error = url.error().message;
    logLine(LogLevel::ERROR, "Download failed: " + url.error().message);
    co_return url.error();
  }
  const auto key = model_layout::entityModelStagingDirectory();
  if (auto running = DownloadRegistry::shared().find(key)) {
    Status result = co_await running->wait();
    co_return model_layout::isEntityModelPresent() || !result.ok()
                  ? result
                  : Status(Error("Model files not found after download", kModelNotFound));
  }
  auto run = DownloadRegistry::shared().begin(key);
  Status result = co_await runDownload(std::move(url).value());
  DownloadRegistry::shared().end(key, result);
  (void)run;
  co_return result;
}

Task<Result<std::string>> GLiNER2DownloadService::fetchManifest(std::string url) {
  struct State {
    std::string body;
    std::optional<Error> refusal;
    Completion<Status> done;
  };
  auto state = std::make_shared<State>();
  UrlSessionConfiguration configuration;
  configuration.requestTimeout = std::chrono::seconds(60);
  configuration.resourceTimeout = std::chrono::seconds(300);
  std::unique_ptr<UrlSession> session = sessions_(configuration);
  UrlRequest request;
  request.url = std::move(url);
  DataTaskHandlers handlers;
  handlers.onResponse = [state](const UrlResponse& response) {
    if (response.statusCode == 200) return ResponseDisposition::allow;
    state->refusal = Error("HTTP " + std::to_string(response.statusCode), response.statusCode);
    return ResponseDisposition::cancel;
  };
  handlers.onData = [state](std::string_view block) {
    if (state->body.size() + block.size() > kManifestLimit) {
      state->refusal = Error("the manifest is larger than " + std::to_string(kManifestLimit) + " bytes");
      return false;
    }
    state->body.append(block);
    return true;
  };
  handlers.onComplete = [state](const Status& status) { state->done.resolve(status); };
  auto task = session->dataTask(std::move(request), std::move(handlers));
  Status status = co_await state->done;
  task.reset();
  session.reset();
  if (state->refusal)
    co_return Error("Cannot fetch the model manifest: " + state->refusal->message,
                    state->refusal->code == 404 ? kManifestMissing : kManifestRefused);
  if (!status.ok()) co_return status.error();
  co_return std::move(state->body);
}

void GLiNER2DownloadService::publishProgress() {
  int64_t sum = completedBytes_ + laterBytes_;
  for (const auto& [index, bytes] : currentChunks_) sum += bytes;
  downloadedBytes = sum;
  if (totalBytes.get() >= 1) progress = static_cast<double>(sum) / static_cast<double>(totalBytes.get());
}

Task<Status> GLiNER2DownloadService::runDownload(std::string baseUrl) {
  isDownloading = true;
  progress = 0.0;
  downloadedBytes = 0;
  totalBytes = 0;
  error = std::nullopt;
  completedBytes_ = 0;
  laterBytes_ = 0;
  currentChunks_.clear();

  const fs::path staging = model_layout::entityModelStagingDirectory();
  std::vector<EntityModelFile> manifest;
  std::string manifestText;
  // A repository without our manifest is taken for a GLiNER2 checkpoint as
  // GLiNER2 publishes it, converted here once it is complete.
  bool checkpoint = false;
  Status result = ensureDirectory(staging);
  if (result.ok()) {
    auto fetched = co_await fetchManifest(baseUrl + "/" + std::string(model_layout::kEntityModelManifest));
    if (!fetched.ok() && fetched.error().code == kManifestMissing) {
      checkpoint = true;
      auto files = co_await checkpointFiles(baseUrl);
      if (files.ok())
        manifest = std::move(files).value();
      else
        result = files.error();
    } else if (!fetched.ok()) {
      result = fetched.error();
    } else {
      manifestText = std::move(fetched).value();
      auto parsed = parseEntityModelManifest(manifestText);
      if (parsed.ok())
        manifest = std::move(parsed).value();
      else
        result = Error("The model manifest is invalid: " + parsed.error().message, kManifestRefused);
    }
  }

  if (result.ok()) {
    std::vector<int64_t> onDisk;
    int64_t total = 0;
    for (const auto& file : manifest) {
      total += file.size;
      onDisk.push_back(bytesOnDisk(staging, file));
      laterBytes_ += onDisk.back();
    }
    totalBytes = total;
    publishProgress();
    if (laterBytes_ >= 1)
      logLine(LogLevel::INFO, "Resuming from " + formatBytes(laterBytes_) + " (" +
                                  std::to_string(static_cast<int>(progress.get() * 100)) + "%)");
    for (size_t i = 0; i < manifest.size() && result.ok(); ++i) {
      laterBytes_ -= onDisk[i];
      result = co_await fetchFile(baseUrl, manifest[i]);
    }
  }

  if (result.ok() && checkpoint) {
    result = co_await convertCheckpoint();
  } else if (result.ok()) {
    // NOTE: the job captures only references to this frame (GCC 12 may
    // destroy a coroutine lambda's by-value captures twice).
    result = co_await runOn(files_, [&staging, &manifest, &manifestText]() -> Status {
      VOXLET_TRY_STATUS(writeFileAtomically(staging / std::string(model_layout::kEntityModelManifest), manifestText));
      // Leftovers of earlier runs (chunks, files no longer listed) stay behind.
      std::set<fs::path> keep = {staging / std::string(model_layout::kEntityModelManifest)};
      for (const auto& file : manifest) keep.insert(staging / file.path);
      std::vector<fs::path> strays;
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(staging, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec))
        if (!it->is_directory(ec) && !keep.count(it->path())) strays.push_back(it->path());
      for (const auto& stray : strays) fs::remove(stray, ec);
      // The folder has no "encoder.mlpackage" (else nothing would have been
      // fetched): whatever is there is an unusable remnant.
      const fs::path target = model_layout::entityModelDirectory();
      fs::remove_all(target, ec);
      fs::rename(staging, target, ec);
      if (ec) return Error("Cannot move the model into place: " + ec.message());
      if (!model_layout::isEntityModelPresent()) return Error("Model files not found after download", kModelNotFound);
      return Status::success();
    });
  }

  if (result.ok()) {
    logLine(LogLevel::INFO, "Model downloaded successfully");
  } else {
    error = result.error().message;
    logLine(LogLevel::ERROR, "Download failed: " + result.error().message);
  }
  finish();
  co_return result;
}

Task<Status> GLiNER2DownloadService::fetchFile(const std::string& baseUrl, const EntityModelFile& file) {
  const fs::path target = model_layout::entityModelStagingDirectory() / file.path;
  Status result = ensureDirectory(target.parent_path());
  if (!result.ok()) co_return result;
  std::error_code ec;
  const bool complete = fs::exists(target, ec) && chunkFileSize(target) == file.size;
  if (!complete) {
    ChunkedDownloadOptions options;
    options.url = baseUrl + "/" + file.path;
    options.target = target;
    options.totalBytes = file.size;
    options.numberOfChunks = chunksFor(file.size);
    options.session.requestTimeout = std::chrono::seconds(60);
    options.session.resourceTimeout = std::chrono::seconds(3600);
    options.log = ChunkLogStyle{LogCategory::Bootstrap, "[GLiNER2] " + file.path + ": ", false, false, false, false};
    options.merge = ChunkMerge::intoFirstChunk;
    engine_ = std::make_unique<ChunkedDownload>(main_, sessions_, options);
    currentChunks_.clear();
    const auto sizes = engine_->chunkSizesOnDisk();
    for (size_t i = 0; i < sizes.size(); ++i) currentChunks_[static_cast<int>(i)] = sizes[i];
    progressSubscription_ = engine_->progressed.connect([this](const int& index, const int64_t& n) {
      currentChunks_[index] += n;
      publishProgress();
    });
    const std::string& path = file.path;
    result = co_await engine_->fetch([&path](int index, int64_t) {
      logLine(LogLevel::INFO, path + ": Chunk " + std::to_string(index) + " already complete");
    });
    progressSubscription_.reset();
    if (result.ok()) {
      ChunkedDownload* engine = engine_.get();
      result = co_await runOn(files_, [engine]() -> Status {
        VOXLET_TRY_STATUS(engine->merge());
        engine->removeChunkFiles();
        return Status::success();
      });
    }
    engine_->closeChunkHandles();
    engine_->finish();
    engine_.reset();
    if (!result.ok()) co_return result;
  }

  // The ranges matched the manifest's size; the digest catches a file that
  // changed on the server between runs or bytes damaged on the way. (A
  // checkpoint's files have no digest here: the conversion reads them whole.)
  const fs::path* targetPath = &target;
  const EntityModelFile* expected = &file;
  if (!file.sha256.empty()) result = co_await runOn(files_, [targetPath, expected]() -> Status {
    auto digest = sha256OfFile(*targetPath);
    if (!digest.ok()) return digest.error();
    if (*digest == expected->sha256) return Status::success();
    std::error_code ignored;
    fs::remove(*targetPath, ignored);
    return Error("The downloaded " + expected->path + " does not match its SHA-256", kChecksumMismatch);
  });
  if (!result.ok()) co_return result;
  currentChunks_.clear();
  completedBytes_ += file.size;
  publishProgress();
  co_return Status::success();
}

Task<Result<std::vector<EntityModelFile>>> GLiNER2DownloadService::checkpointFiles(std::string baseUrl) {
  std::vector<EntityModelFile> files;
  for (const auto path : kEntityCheckpointFiles) {
    auto size = co_await probeDownloadSize(sessions_, baseUrl + "/" + std::string(path));
    if (!size.ok())
      co_return Error("The repository holds neither a manifest.json nor a GLiNER2 checkpoint (" + std::string(path) +
                          ": " + size.error().message + ")",
                      kManifestRefused);
    if (*size < 1) co_return Error("The checkpoint's " + std::string(path) + " is empty", kCheckpointRefused);
    files.push_back({std::string(path), *size, ""});
  }
  logLine(LogLevel::INFO, "The repository holds a GLiNER2 checkpoint; it is converted after the download");
  co_return files;
}

Task<Status> GLiNER2DownloadService::convertCheckpoint() {
  isConverting = true;
  const fs::path staging = model_layout::entityModelStagingDirectory();
  const fs::path target = model_layout::entityModelDirectory();
  logLine(LogLevel::INFO, "Converting the checkpoint into " + target.string());
  // NOTE: the task is named first (GCC 12 and temporaries in a co_await).
  auto converting = runOn(files_, [staging, target]() -> Status {
    Status converted = convertGliner2Checkpoint(staging, target);
    std::error_code ignored;
    // The download goes once converted; so does a checkpoint that cannot be
    // converted, so that the next run fetches it afresh. A file error here
    // (a full disk) keeps it for another try.
    if (converted.ok() || converted.error().code == kGliner2CheckpointRefused) fs::remove_all(staging, ignored);
    return converted;
  });
  Status converted = co_await std::move(converting);
  isConverting = false;
  if (!converted.ok())
    co_return Error("Cannot convert the GLiNER2 checkpoint: " + converted.error().message,
                    converted.error().code == kGliner2CheckpointRefused ? kCheckpointRefused : converted.error().code);
  if (!model_layout::isEntityModelPresent()) co_return Error("Model files not found after download", kModelNotFound);
  co_return Status::success();
}

void GLiNER2DownloadService::finish() {
  isDownloading = false;
  isConverting = false;
  progressSubscription_.reset();
  if (engine_) {
    engine_->closeChunkHandles();
    engine_->finish();
    engine_.reset();
  }
}

}  // namespace voxlet
