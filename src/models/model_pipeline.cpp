#include "models/model_pipeline.h"

#include <algorithm>

#include "core/text_rules.h"
#include "models/crash_points.h"
#include "models/file_digest.h"
#include "models/free_space.h"
#include "models/model_layout.h"
#include "models/model_replacement.h"
#include "platform/files.h"
#include "platform/log.h"

namespace voxlet {

namespace fs = std::filesystem;

namespace {

int chunksFor(const ModelPipelinePlan& plan, int64_t size) {
  return size < plan.singleRangeBelow ? 1 : std::max(1, plan.numberOfChunks);
}

void logLine(const ModelPipelinePlan& plan, LogLevel level, const std::string& text) {
  log(level, plan.log.category, plan.log.prefix + text);
}

// "<size>\n<etag>\n"; an older record holding only the size reads with no ETag.
std::optional<DownloadSource> readSourceRecord(const fs::path& record) {
  auto text = readFile(record);
  if (!text.ok()) return std::nullopt;
  std::string_view view = *text;
  const size_t newline = view.find('\n');
  auto size = parseByteCount(view.substr(0, newline));
  if (!size) return std::nullopt;
  DownloadSource source{*size, ""};
  if (newline != std::string_view::npos) {
    std::string_view etag = view.substr(newline + 1);
    while (!etag.empty() && (etag.back() == '\n' || etag.back() == '\r')) etag.remove_suffix(1);
    source.etag = std::string(etag);
  }
  return source;
}

// The staged file and its chunk files: what a changed upstream file invalidates.
void discardChunkFiles(const fs::path& target, int maxChunks) {
  std::error_code ignored;
  for (int i = 0; i < maxChunks; ++i) fs::remove(model_layout::chunkFile(target, i), ignored);
}

void discardPartialFile(const fs::path& target, int maxChunks) {
  std::error_code ignored;
  fs::remove(target, ignored);
  discardChunkFiles(target, maxChunks);
}

bool anyPartialData(const fs::path& target, int maxChunks) {
  std::error_code ec;
  if (fs::exists(target, ec)) return true;
  for (int i = 0; i < maxChunks; ++i)
    if (fs::exists(model_layout::chunkFile(target, i), ec)) return true;
  return false;
}

std::string describe(const DownloadSource& source) {
  return std::to_string(source.size) + " bytes" + (source.etag.empty() ? "" : ", ETag " + source.etag);
}

Error downloadError(const std::string& file, const Error& cause) {
  return Error("Cannot download " + file + ": " + cause.message, cause.code);
}

// Blocking. Success when no SHA-256 is published or the file's matches it.
Status digestMatches(const ModelPipelineFile& file, const fs::path& path) {
  if (file.sha256.empty()) return Status::success();
  auto digest = sha256OfFile(path);
  if (!digest.ok()) return downloadError(file.name, digest.error());
  if (*digest == file.sha256) return Status::success();
  return Error("Cannot download " + file.name + ": the file does not match its published SHA-256",
               kPipelineChecksumMismatch);
}

}  // namespace

std::string_view stageTitle(ModelPipelineStage stage) {
  switch (stage) {
    case ModelPipelineStage::idle: return "";
    case ModelPipelineStage::downloading: return "Downloading";
    case ModelPipelineStage::converting: return "Converting";
    case ModelPipelineStage::finished: return "Ready";
    case ModelPipelineStage::failed: return "Failed";
  }
  return "";
}

double ModelPipelineProgress::fraction() const {
  switch (stage) {
    case ModelPipelineStage::downloading:
      if (totalBytes < 1) return -1.0;
      return std::clamp(static_cast<double>(downloadedBytes) / static_cast<double>(totalBytes), 0.0, 1.0);
    case ModelPipelineStage::converting: return conversionFraction < 0 ? -1.0 : std::clamp(conversionFraction, 0.0, 1.0);
    case ModelPipelineStage::finished: return 1.0;
    default: return 0.0;
  }
}

ModelPipeline::ModelPipeline(MainExecutor& main, UrlSessionFactory sessions, Executor& fileWork)
    : main_(main), sessions_(std::move(sessions)), fileWork_(fileWork) {}

ModelPipeline::~ModelPipeline() {
  lifetime_.reset();
  if (engine_) {
    engine_->pause();
    engine_->finish();
  }
}

fs::path ModelPipeline::sourceRecord(const fs::path& staging, const std::string& name) {
  const fs::path file = staging / name;
  return file.parent_path() / ("." + file.filename().string() + ".size");
}

fs::path ModelPipeline::conversionMarker(const ModelPipelinePlan& plan) {
  // Beside the target, not in the staging folder: a converter may move that.
  return plan.target.parent_path() / (".conversion-started." + plan.target.filename().string());
}

std::vector<fs::path> ModelPipeline::ownedPaths(const ModelPipelinePlan& plan) {
  // NOTE: the target is not among them: it is only ever replaced by a
  // rename, which takes a link's place without following it.
  std::vector<fs::path> paths = {plan.staging, conversionMarker(plan)};
  for (const auto& file : plan.files) {
    const fs::path staged = plan.staging / file.name;
    paths.push_back(staged);
    paths.push_back(sourceRecord(plan.staging, file.name));
    for (int i = 0; i < std::max(1, plan.numberOfChunks); ++i) paths.push_back(model_layout::chunkFile(staged, i));
  }
  return paths;
}

void ModelPipeline::removeStagedFiles(const ModelPipelinePlan& plan) {
  if (Status linked = model_layout::refuseLinks(ownedPaths(plan)); !linked.ok()) {
    // What lies behind a link is not the download's to delete.
    logLine(plan, LogLevel::WARN, "The staged files are left as they are: " + linked.error().message);
    return;
  }
  std::error_code ignored;
  for (const auto& file : plan.files) {
    discardPartialFile(plan.staging / file.name, std::max(1, plan.numberOfChunks));
    fs::remove(sourceRecord(plan.staging, file.name), ignored);
  }
  if (plan.ownsStaging) fs::remove_all(plan.staging, ignored);
  // Last: it tells the next start that something is left to remove.
  fs::remove(conversionMarker(plan), ignored);
}

std::optional<ModelPipeline::SavedPart> ModelPipeline::savedPart(const ModelPipelinePlan& plan) {
  SavedPart saved;
  for (const auto& file : plan.files) {
    const fs::path target = plan.staging / file.name;
    const auto stored = readSourceRecord(sourceRecord(plan.staging, file.name));
    const int64_t size = stored ? stored->size : file.knownSize;
    if (size < 1) return std::nullopt;
    saved.totalBytes += size;
    std::error_code ec;
    if (fs::is_regular_file(target, ec)) {
      saved.bytesOnDisk += std::min(chunkFileSize(target), size);
      continue;
    }
    saved.bytesOnDisk += savedChunkBytes(target, size, chunksFor(plan, size));
  }
  if (saved.bytesOnDisk < 1) return std::nullopt;
  return saved;
}

void ModelPipeline::removeConversionLeftovers(const ModelPipelinePlan& plan) {
  // Under the lock: another Voxlet's run is left alone, and the lock file a
  // killed run left goes too.
  (void)underDownloadLock(plan.target, [&plan] {
    std::error_code ec;
    if (!fs::exists(conversionMarker(plan), ec)) return;
    logLine(plan, LogLevel::INFO,
            "The last conversion of the " + plan.model + " checkpoint ended before its checkpoint was removed; it is "
            "removed now");
    removeStagedFiles(plan);
  });
}

void ModelPipeline::pause() {
  paused_ = true;
  if (engine_) engine_->pause();
}

void ModelPipeline::closeChunkHandles() {
  if (engine_) engine_->closeChunkHandles();
}

Task<Status> ModelPipeline::run(ModelPipelinePlan plan) {
  paused_ = false;
  doneBytes_ = 0;
  publish(ModelPipelineProgress{ModelPipelineStage::downloading, "", 0, 0, -1.0, ""});
  // Another Voxlet on this home may be running this plan: this one follows
  // its progress from the staged files until it is done or gone.
  if (Status made = ensureDirectory(plan.target.parent_path()); !made.ok()) co_return finishRun(plan, made);
  const ModelPipelinePlan* p = &plan;
  auto locked = co_await waitForDownloadLock(
      main_, plan.target, [this] { return !paused_; },
      [this, p] {
        if (const auto saved = savedPart(*p)) {
          ModelPipelineProgress now = progress.get();
          now.downloadedBytes = saved->bytesOnDisk;
          now.totalBytes = saved->totalBytes;
          publish(std::move(now));
        }
      },
      plan.log.category, plan.log.prefix);
  if (!locked.ok()) co_return finishRun(plan, locked.error());
  if (!locked->lock.held()) co_return finishRun(plan, Error("Download was cancelled", kChunkErrorPaused));
  std::error_code present;
  if (locked->waitedForAnother && fs::exists(plan.target, present)) co_return finishRun(plan, Status::success());
  DownloadLock held = std::move(locked->lock);

  Status result = model_layout::refuseLinks(ownedPaths(plan));
  if (result.ok()) recoverReplacedModel(plan.target);
  if (result.ok()) result = ensureDirectory(plan.staging);
  std::error_code ec;
  if (result.ok() && fs::exists(conversionMarker(plan), ec)) {
    // A kill (a logout, the out-of-memory killer) says nothing against the
    // checkpoint: a fresh download would convert the same bytes. A checkpoint
    // the converter refuses is deleted then.
    logLine(plan, LogLevel::WARN,
            "The last conversion of the " + plan.model + " checkpoint never finished; it is converted again");
    fs::remove(conversionMarker(plan), ec);
  }
  if (result.ok()) result = co_await download(plan);
  if (engine_) {
    engine_->closeChunkHandles();
    engine_->finish();
    engine_.reset();
  }
  if (!result.ok() && result.error().code == kDownloadRanOutOfSpace) {
    // What it wrote would keep the disk full: it goes, and the panel says so.
    logLine(plan, LogLevel::ERROR, result.error().message + "; the partial download is removed");
    co_await runOn(fileWork_, [p] { removeStagedFiles(*p); });
    result = ranOutOfSpace(plan.model);
  }
  if (result.ok()) result = co_await convert(plan);
  held.release();
  co_return finishRun(plan, std::move(result));
}

Status ModelPipeline::finishRun(const ModelPipelinePlan& plan, Status result) {
  ModelPipelineProgress last = progress.get();
  last.file.clear();
  if (result.ok()) {
    last.stage = ModelPipelineStage::finished;
    last.error.clear();
  } else if (result.error().code == kChunkErrorPaused) {
    last.stage = ModelPipelineStage::idle;
  } else {
    last.stage = ModelPipelineStage::failed;
    last.error = result.error().message;
    logLine(plan, LogLevel::ERROR, result.error().message);
  }
  publish(std::move(last));
  return result;
}

Task<Result<ModelPipeline::Staged>> ModelPipeline::prepare(const ModelPipelinePlan& plan, const ModelPipelineFile& file) {
  const fs::path target = plan.staging / file.name;
  const fs::path record = sourceRecord(plan.staging, file.name);
  const int maxChunks = std::max(1, plan.numberOfChunks);
  const auto stored = readSourceRecord(record);
  std::error_code ec;
  // A complete copy needs no server: one fetched against its record, or,
  // when a SHA-256 is published, one whose digest passes (a kill between the
  // merge and the check, or after the records went, leaves such files). The
  // digest is checked every time: the record only says what was asked for.
  const int64_t completeSize = stored ? stored->size : file.knownSize;
  if ((stored || !file.sha256.empty()) && completeSize >= 1 && fs::is_regular_file(target, ec) &&
      chunkFileSize(target) == completeSize && (file.knownSize < 1 || file.knownSize == completeSize)) {
    Status verified = co_await verify(file, target);
    if (verified.ok()) {
      discardChunkFiles(target, maxChunks);
      co_return Staged{stored.value_or(DownloadSource{completeSize, ""}), true, completeSize};
    }
    if (verified.error().code != kPipelineChecksumMismatch) co_return verified.error();
    logLine(plan, LogLevel::INFO, file.name + " does not match its published SHA-256; it is downloaded afresh");
    discardPartialFile(target, maxChunks);
  }

  DownloadSource source;
  if (file.knownSize >= 1) {
    source.size = file.knownSize;
  } else {
    auto probed = co_await probeDownloadSource(sessions_, file.url);
    if (!probed.ok()) co_return downloadError(file.name, probed.error());
    source = *probed;
    if (source.size < 1 || source.size > plan.largestFile)
      co_return Error("Cannot download " + file.name + ": the server reports a file of " +
                          std::to_string(source.size) + " bytes",
                      kPipelineSourceRefused);
  }

  if (stored && (stored->size != source.size ||
                 (!stored->etag.empty() && !source.etag.empty() && stored->etag != source.etag))) {
    logLine(plan, LogLevel::INFO,
            file.name + " changed on the server (" + describe(*stored) + " -> " + describe(source) +
                "); its partial download is discarded");
    discardPartialFile(target, maxChunks);
  } else if (!stored && anyPartialData(target, maxChunks)) {
    // Bytes of unknown origin are never trusted to belong to this file.
    logLine(plan, LogLevel::INFO, file.name + " has partial data without a record of its source; it is discarded");
    discardPartialFile(target, maxChunks);
  } else if (fs::exists(target, ec) && chunkFileSize(target) != source.size) {
    discardPartialFile(target, maxChunks);
  }
  if (Status made = ensureDirectory(target.parent_path()); !made.ok()) co_return made.error();
  if (Status kept = writeFileAtomically(record, std::to_string(source.size) + "\n" + source.etag + "\n", 0600);
      !kept.ok())
    co_return kept.error();

  co_return Staged{source, false, savedChunkBytes(target, source.size, chunksFor(plan, source.size))};
}

Task<Status> ModelPipeline::verify(const ModelPipelineFile& file, const fs::path& target) {
  if (file.sha256.empty()) co_return Status::success();
  const ModelPipelineFile* expected = &file;
  const fs::path* path = &target;
  auto hashing = runOn(fileWork_, [expected, path]() -> Status { return digestMatches(*expected, *path); });
  Status result = co_await std::move(hashing);
  co_return result;
}

Task<Status> ModelPipeline::download(const ModelPipelinePlan& plan) {
  std::vector<Staged> staged;
  int64_t total = 0;
  int64_t onDisk = 0;
  for (const auto& file : plan.files) {
    auto prepared = co_await prepare(plan, file);
    if (!prepared.ok()) co_return prepared.error();
    total += prepared->source.size;
    onDisk += prepared->onDisk;
    staged.push_back(*prepared);
  }
  // Room for what is still to come, for the merges (chunks copied onto the
  // first) and for what the conversion writes beside the checkpoint.
  int64_t needed = total - onDisk + static_cast<int64_t>(static_cast<double>(total) * plan.conversionRoom);
  for (size_t i = 0; i < plan.files.size(); ++i) {
    if (staged[i].complete) continue;
    const auto ranges = cutRanges(staged[i].source.size, chunksFor(plan, staged[i].source.size));
    if (ranges.size() > 1) needed += staged[i].source.size - ranges.front().length();
  }
  if (Status room = checkFreeSpace(plan.staging, needed, plan.model); !room.ok()) co_return room;

  ModelPipelineProgress next = progress.get();
  next.totalBytes = total;
  next.downloadedBytes = onDisk;
  publish(next);
  if (onDisk >= 1 && onDisk < total)
    logLine(plan, LogLevel::INFO,
            "Resuming from " + formatBytes(onDisk, SmallestByteUnit::kilobytes) + " (" +
                std::to_string(static_cast<int>(next.fraction() * 100)) + "%)");

  for (size_t i = 0; i < plan.files.size(); ++i) {
    if (staged[i].complete) continue;
    // A pause while the sizes were asked for starts no transfer.
    if (paused_) co_return Error("Download was cancelled", kChunkErrorPaused);
    Status fetched = co_await fetch(plan, plan.files[i], staged[i]);
    if (!fetched.ok()) co_return fetched;
  }
  co_return Status::success();
}

Task<Status> ModelPipeline::fetch(const ModelPipelinePlan& plan, const ModelPipelineFile& file, const Staged& staged) {
  const fs::path target = plan.staging / file.name;
  ChunkedDownloadOptions options;
  options.url = file.url;
  options.target = target;
  options.totalBytes = staged.source.size;
  options.numberOfChunks = chunksFor(plan, staged.source.size);
  options.session.requestTimeout = plan.requestTimeout;
  options.session.resourceTimeout = plan.resourceTimeout;
  options.log = plan.log;
  options.merge = ChunkMerge::intoFirstChunk;
  engine_ = std::make_unique<ChunkedDownload>(main_, sessions_, options);

  ModelPipelineProgress next = progress.get();
  next.file = file.name;
  // The bytes of this file on disk may have been cut back to their ranges.
  const auto sizes = engine_->chunkSizesOnDisk();
  int64_t seeded = 0;
  for (const auto size : sizes) seeded += size;
  next.downloadedBytes += seeded - staged.onDisk;
  publish(next);
  Subscription following = engine_->progressed.connect([this](const int64_t& n) {
    ModelPipelineProgress now = progress.get();
    now.downloadedBytes += n;
    publish(std::move(now));
  });

  const std::string& name = file.name;
  const ModelPipelinePlan* p = &plan;
  Status result = co_await engine_->fetch([p, &name](int index, int64_t) {
    logLine(*p, LogLevel::INFO, name + ": chunk " + std::to_string(index) + " already complete");
  });
  following.reset();
  if (!result.ok()) {
    if (paused_ || result.error().code == kChunkErrorPaused) co_return Error("Download was cancelled", kChunkErrorPaused);
    co_return downloadError(file.name, result.error());
  }

  // NOTE: the job captures only pointers into this frame (GCC 12 may destroy
  // a coroutine lambda's by-value captures twice).
  ChunkedDownload* engine = engine_.get();
  const fs::path* targetPath = &target;
  const ModelPipelineFile* expected = &file;
  auto merging = runOn(fileWork_, [engine, targetPath, expected]() -> Status {
    if (Status merged = engine->merge(); !merged.ok()) return downloadError(expected->name, merged.error());
    crash_points::reached("merged " + expected->name);
    // The chunks go only once the digest passed: until then the file is not
    // trusted, whatever stops this run.
    Status verified = digestMatches(*expected, *targetPath);
    const bool mismatch = !verified.ok() && verified.error().code == kPipelineChecksumMismatch;
    std::error_code ignored;
    if (mismatch) fs::remove(*targetPath, ignored);
    // A file that could not be read keeps its chunks: the next run checks it again.
    if (verified.ok() || mismatch) engine->removeChunkFiles();
    return verified;
  });
  result = co_await std::move(merging);
  engine_->closeChunkHandles();
  engine_->finish();
  engine_.reset();
  co_return result;
}

Task<Status> ModelPipeline::convert(const ModelPipelinePlan& plan) {
  ModelPipelineProgress next = progress.get();
  next.stage = ModelPipelineStage::converting;
  next.file.clear();
  next.conversionFraction = -1.0;
  publish(next);
  logLine(plan, LogLevel::INFO, "Converting the " + plan.model + " checkpoint into " + plan.target.string());
  Status marked = ensureDirectory(conversionMarker(plan).parent_path());
  if (marked.ok()) marked = writeFileAtomically(conversionMarker(plan), "", 0600);
  if (!marked.ok())
    co_return Error("Cannot convert the " + plan.model + " checkpoint: " + marked.error().message,
                    kPipelineConversionFailed);

  // The converter may tell its fraction after every tensor: the views hear
  // it at a bounded rate.
  ProgressRelay<double> fractions(main_, [weak = lifetime_.weak()](double fraction) {
    ModelPipeline* self = lock(weak);
    if (!self || self->progress.get().stage != ModelPipelineStage::converting) return;
    ModelPipelineProgress now = self->progress.get();
    now.conversionFraction = fraction;
    self->publish(std::move(now));
  });
  const std::function<void(double)> report = [sender = fractions.sender()](double fraction) { sender.push(fraction); };
  const auto started = main_.clock().now();
  const ModelPipelinePlan* p = &plan;
  const std::function<void(double)>* r = &report;
  auto converting = runOn(fileWork_, [p, r]() -> Status {
    crash_points::reached("converting");
    return p->convert(p->staging, p->target, *r);
  });
  Status converted = co_await std::move(converting);
  crash_points::reached("converted");
  std::error_code ignored;
  fs::remove(conversionMarker(plan), ignored);
  if (converted.ok()) {
    removeStagedFiles(plan);
    const double seconds = std::chrono::duration<double>(main_.clock().now() - started).count();
    logLine(plan, LogLevel::INFO, "Conversion completed in " + formatFixed(seconds, 2) + "s");
    co_return Status::success();
  }
  if (plan.isStopped && plan.isStopped(converted.error())) {
    logLine(plan, LogLevel::INFO, "The conversion of the " + plan.model + " checkpoint stopped; it is kept for the next run");
    co_return Error("Download was cancelled", kChunkErrorPaused);
  }
  const bool content = plan.isContentError && plan.isContentError(converted.error());
  // Only a fresh download can mend a checkpoint whose content is refused; a
  // file error here (a full disk) keeps it for the next try.
  if (content) removeStagedFiles(plan);
  co_return Error("Cannot convert the " + plan.model + " checkpoint: " + converted.error().message,
                  content ? kPipelineCheckpointRefused : kPipelineConversionFailed);
}

}  // namespace voxlet
