#include "models/gliner2_download_service.h"

#include "core/text_rules.h"

#include <algorithm>
#include <cassert>
#include <nlohmann/json.hpp>
#include <set>

#include "models/file_digest.h"
#include "models/gliner2_checkpoint_converter.h"
#include "models/model_hosts.h"
#include "models/model_layout.h"
#include "models/model_replacement.h"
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
    : main_(main),
      sessions_(sessions),
      defaults_(defaults),
      files_("com.voxlet.gliner2.download"),
      pipeline_(main, std::move(sessions), files_) {
  mirroring_ = pipeline_.progress.subscribe([this](const ModelPipelineProgress& now) {
    const bool converting = now.stage == ModelPipelineStage::converting;
    if (isConverting.get() != converting) isConverting = converting;
    if (now.stage != ModelPipelineStage::downloading && !converting) return;
    totalBytes = now.totalBytes;
    downloadedBytes = now.downloadedBytes;
    if (now.totalBytes >= 1) progress = static_cast<double>(now.downloadedBytes) / static_cast<double>(now.totalBytes);
  });
}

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

ModelPipelinePlan GLiNER2DownloadService::basePlan() {
  ModelPipelinePlan plan;
  plan.model = "GLiNER2";
  plan.staging = model_layout::entityModelStagingDirectory();
  plan.target = model_layout::entityModelDirectory();
  plan.singleRangeBelow = kSingleChunkBelow;
  plan.numberOfChunks = numberOfChunks;
  plan.requestTimeout = std::chrono::seconds(60);
  plan.resourceTimeout = std::chrono::seconds(3600);
  plan.log = ChunkLogStyle{LogCategory::Bootstrap, "[GLiNER2] ", false, false, false, false};
  return plan;
}

void GLiNER2DownloadService::pauseForQuit() {
  quitting_ = true;
  if (!isDownloading.get()) return;
  pipeline_.pause();
  logLine(LogLevel::INFO, "Download paused for quit, what it saved is kept");
}

Task<Status> GLiNER2DownloadService::downloadModel() {
  if (quitting_) co_return Status(Error("Download was cancelled", kChunkErrorPaused));
  const auto key = model_layout::entityModelStagingDirectory();
  // What a kill left while no run is under way: a model set aside, or the
  // checkpoint of one already in place.
  if (!DownloadRegistry::shared().find(key)) {
    recoverReplacedModel(model_layout::entityModelDirectory());
    if (model_layout::isEntityModelPresent()) ModelPipeline::removeConversionLeftovers(basePlan());
  }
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

Task<Status> GLiNER2DownloadService::runDownload(std::string baseUrl) {
  isDownloading = true;
  progress = 0.0;
  downloadedBytes = 0;
  totalBytes = 0;
  error = std::nullopt;

  ModelPipelinePlan plan = basePlan();

  Status result = Status::success();
  auto fetched = co_await fetchManifest(baseUrl + "/" + std::string(model_layout::kEntityModelManifest));
  if (!fetched.ok() && fetched.error().code == kManifestMissing) {
    // A repository without our manifest is taken for a GLiNER2 checkpoint as
    // GLiNER2 publishes it, converted here once it is complete.
    logLine(LogLevel::INFO, "The repository has no manifest.json; it is taken for a GLiNER2 checkpoint and converted "
                            "after the download");
    for (const auto path : kEntityCheckpointFiles)
      plan.files.push_back({std::string(path), baseUrl + "/" + std::string(path), "", 0});
    plan.convert = [](const fs::path& staging, const fs::path& target, const std::function<void(double)>&) {
      return convertGliner2Checkpoint(staging, target);
    };
    plan.isContentError = [](const Error& e) { return e.code == kGliner2CheckpointRefused; };
  } else if (!fetched.ok()) {
    result = fetched.error();
  } else {
    auto parsed = parseEntityModelManifest(*fetched);
    if (!parsed.ok()) {
      result = Error("The model manifest is invalid: " + parsed.error().message, kManifestRefused);
    } else {
      for (const auto& file : *parsed) plan.files.push_back({file.path, baseUrl + "/" + file.path, file.sha256, file.size});
      plan.conversionRoom = 0.0;  // the folder is renamed into place
      // The folder is already in the runtime's layout: putting it in place
      // is its conversion.
      plan.convert = [manifestText = std::move(fetched).value(), manifest = std::move(parsed).value()](
                         const fs::path& staging, const fs::path& target, const std::function<void(double)>&) -> Status {
        VOXLET_TRY_STATUS(writeFileAtomically(staging / std::string(model_layout::kEntityModelManifest), manifestText));
        // Leftovers (chunks, source records, files no longer listed) stay
        // behind; a kill meanwhile costs no download, as the digests prove
        // the files without their records.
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
        return replaceModel(staging, target);
      };
    }
  }

  if (result.ok()) {
    // NOTE: the task is named first (GCC 12 and temporaries in a co_await).
    auto running = pipeline_.run(std::move(plan));
    result = co_await std::move(running);
  }
  if (result.ok() && !model_layout::isEntityModelPresent())
    result = Error("Model files not found after download", kModelNotFound);
  if (!result.ok() && result.error().code == kPipelineCheckpointRefused)
    result = Error(result.error().message, kCheckpointRefused);
  else if (!result.ok() && result.error().code == kPipelineChecksumMismatch)
    result = Error(result.error().message, kChecksumMismatch);

  if (result.ok()) {
    logLine(LogLevel::INFO, "Model downloaded successfully");
  } else if (quitting_ && result.error().code == kChunkErrorPaused) {
    // Paused for the quit: nothing failed.
  } else {
    error = result.error().message;
    logLine(LogLevel::ERROR, "Download failed: " + result.error().message);
  }
  isDownloading = false;
  if (isConverting.get()) isConverting = false;
  co_return result;
}

}  // namespace voxlet
