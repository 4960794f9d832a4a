#include "llm/llm_service.h"

#include <algorithm>
#include <cassert>
#include <future>

#include "core/text_rules.h"
#include "models/model_hosts.h"
#include "models/free_space.h"
#include "models/model_layout.h"
#include "platform/files.h"
#include "platform/graphemes.h"
#include "platform/log.h"
#include "platform/log_level.h"
#include "platform/uuid.h"
#include "cloud/api_service.h"
#include "llm/llm_output_cleaner.h"

namespace voxlet {

namespace fs = std::filesystem;

namespace {

LLMService* gShared = nullptr;

void logLLM(LogLevel level, const std::string& message) { log(level, LogCategory::LLM, message); }

double secondsSince(const Clock& clock, SteadyTime start) { return toSeconds(clock.monotonicNow() - start); }

// Good enough to refuse what no HTTP client could request: a scheme, a host,
// and nothing that would need escaping.
bool isPlausibleUrl(const std::string& url) {
  size_t hostStart = 0;
  if (url.rfind("http://", 0) == 0) hostStart = 7;
  else if (url.rfind("https://", 0) == 0) hostStart = 8;
  else return false;
  if (hostStart >= url.size() || url[hostStart] == '/') return false;
  return std::none_of(url.begin(), url.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\';
  });
}

// Renames `from` to `to`; across file systems copies beside `to` first so the
// model folder never shows a half-written file.
Status moveFile(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return Status::success();
  if (ec != std::errc::cross_device_link) return Error("Cannot move " + from.string() + " to " + to.string() + ": " + ec.message());
  const fs::path staging = to.parent_path() / ("." + to.filename().string() + ".moving");
  fs::copy_file(from, staging, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(staging, to, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(staging, ignored);
    return Error("Cannot move " + from.string() + " to " + to.string() + ": " + ec.message());
  }
  fs::remove(from, ec);
  return Status::success();
}

}  // namespace

const std::vector<LLMModelFile>& LLMService::defaultRequiredFiles() {
  static const std::vector<LLMModelFile> files = {
      {"config.json", 937},
      {"model.safetensors", 968'080'210},
      {"model.safetensors.index.json", 49'731},
      {"tokenizer.json", 11'422'654},
      {"tokenizer_config.json", 9'706},
      {"added_tokens.json", 707},
      {"merges.txt", 1'671'853},
      {"special_tokens_map.json", 613},
      {"vocab.json", 2'776'833},
  };
  return files;
}

const std::string& LLMService::defaultSystemInstructions() {
  // The local model gets the cloud's punctuation prompt word for word.
  return APIService::basePunctuationPrompt();
}

LLMService::LLMService(MainExecutor& main, LanguageModelRuntime& runtime, UrlSessionFactory sessions,
                       UserDefaults& defaults, LLMServiceOptions options)
    : main_(main),
      runtime_(runtime),
      sessions_(std::move(sessions)),
      defaults_(defaults),
      files_(options.requiredFiles.empty() ? defaultRequiredFiles() : std::move(options.requiredFiles)),
      temporaryDirectory_(std::move(options.temporaryDirectory)),
      systemInstructions_(options.systemInstructions.empty() ? defaultSystemInstructions()
                                                             : std::move(options.systemInstructions)),
      worker_(options.workerExecutor ? SerialQueue("com.voxlet.llm", *options.workerExecutor)
                                     : SerialQueue("com.voxlet.llm")) {}

LLMService::~LLMService() {
  // The worker finishes its job before it goes: a generation then ends at its
  // next token instead of holding the quit for the rest of its answer.
  stopGenerating();
  if (gShared == this) gShared = nullptr;
  lifetime_.reset();
  if (downloadSession_) downloadSession_->invalidateAndCancel();
}

LLMService& LLMService::shared() {
  assert(gShared && "the composition root registers the shared LLMService");
  return *gShared;
}

void LLMService::setShared(LLMService* service) { gShared = service; }

fs::path LLMService::modelDirectory() const { return model_layout::languageModelDirectory(); }

bool LLMService::isModelDownloaded() const { return missingModelFiles().empty(); }

std::vector<std::string> LLMService::missingModelFiles() const {
  const fs::path folder = modelDirectory();
  std::vector<std::string> missing;
  for (const auto& file : files_) {
    std::error_code ec;
    if (!fs::exists(folder / file.name, ec)) missing.push_back(file.name);
  }
  return missing;
}

fs::path LLMService::resumeDataPath(const std::string& fileName) const {
  return modelDirectory() / ("." + fileName + ".resume");
}

void LLMService::deleteResumeData(const std::string& fileName) const {
  std::error_code ignored;
  fs::remove(resumeDataPath(fileName), ignored);
}

fs::path LLMService::temporaryDirectory() const {
  if (!temporaryDirectory_.empty()) return temporaryDirectory_;
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : temp;
}

GenerationParameters LLMService::processingParameters(std::string_view text) {
  GenerationParameters parameters;
  parameters.maxTokens = std::max(256, static_cast<int>(static_cast<double>(graphemes::count(text)) * 3.0));
  parameters.temperature = 0.0f;
  parameters.topP = 0.9f;
  parameters.repetitionPenalty = 1.1f;
  parameters.repetitionContextSize = 20;
  parameters.prefillStepSize = 512;
  return parameters;
}

GenerationParameters LLMService::warmUpParameters() {
  GenerationParameters parameters;
  parameters.maxTokens = 5;
  parameters.temperature = 0.0f;
  parameters.topP = 1.0f;
  parameters.repetitionPenalty = std::nullopt;
  parameters.repetitionContextSize = 20;
  parameters.prefillStepSize = 512;
  return parameters;
}

std::string LLMService::formatBytes(int64_t bytes) { return voxlet::formatBytes(bytes, SmallestByteUnit::bytes); }

// ----- loading and generation -----

Task<void> LLMService::loadModel() {
  if (!main_.runsTasksOnCurrentThread()) co_await resumeOn(main_);
  if (isLoaded.get() || isLoading.get()) co_return;
  const std::string folder = modelDirectory().string();
  if (const auto missing = missingModelFiles(); !missing.empty()) {
    logLLM(LogLevel::INFO, "Model incomplete at " + folder);
    error = "Model incomplete - " + std::to_string(missing.size()) + " files missing";
    co_return;
  }
  isLoading = true;
  loadingProgress = std::string("Loading model...");
  error = std::nullopt;
  const SteadyTime start = main_.clock().monotonicNow();
  logLLM(LogLevel::INFO, "Loading model from: " + folder);

  // NOTE: the work captures by reference only: this frame outlives it, and GCC 12
  // destroys non-trivial captures of a lambda argument to a coroutine twice.
  auto loaded = co_await runOn(worker_, [&] { return runtime_.loadContainer(folder, [](double) {}); });
  if (!loaded.ok()) {
    logLLM(LogLevel::ERROR, "Failed to load model: " + loaded.error().message);
    error = loaded.error().message;
    isLoading = false;
    loadingProgress = std::string();
    co_return;
  }
  modelContainer_ = std::move(loaded).value();
  logLLM(LogLevel::INFO, "Model loaded in " + formatSeconds(secondsSince(main_.clock(), start)) + "s");
  isLoaded = true;
  isLoading = false;
  loadingProgress = std::string();
  co_await warmUp();
}

Task<void> LLMService::warmUp() {
  if (!modelContainer_) co_return;
  logLLM(LogLevel::INFO, "Warming up model...");
  const SteadyTime start = main_.clock().monotonicNow();
  auto container = modelContainer_;
  GenerationParameters parameters = warmUpParameters();
  parameters.stopRequested = [stop = stopAll_.token()] { return stop.isCancelled(); };
  auto response = co_await runOn(worker_, [&]() -> Result<std::string> {
    auto session = runtime_.openChatSession(container, "You fix text.", parameters);
    if (!session.ok()) return session.error();
    return runtime_.respond(**session, "/no_think\nHi");
  });
  if (!response.ok()) {
    logLLM(LogLevel::INFO, "Warmup failed (non-critical): " + response.error().message);
    co_return;
  }
  isWarmedUp = true;
  logLLM(LogLevel::INFO, "Warmup complete in " + formatSeconds(secondsSince(main_.clock(), start)) + "s");
}

Task<LLMProcessResult> LLMService::process(std::string text, std::string prompt, CancellationToken cancel) {
  if (!main_.runsTasksOnCurrentThread()) co_await resumeOn(main_);
  if (!modelContainer_ || !isLoaded.get()) {
    logLLM(LogLevel::INFO, "Model not loaded, returning original text");
    co_return LLMProcessResult{std::move(text), std::string(), std::string(kModelNotLoaded)};
  }
  if (trimmingWhitespaceAndNewlines(text).empty()) co_return LLMProcessResult{std::move(text), std::string()};

  isProcessing = true;
  const SteadyTime start = main_.clock().monotonicNow();
  std::string message = "/no_think\n" + prompt + "\n\nText: " + text;
  auto container = modelContainer_;
  GenerationParameters parameters = processingParameters(text);
  parameters.stopRequested = [all = stopAll_.token(), cancel] { return all.isCancelled() || cancel.isCancelled(); };
  auto response = co_await runOn(worker_, [&]() -> Result<std::string> {
    if (parameters.stopRequested()) return Error(kGenerationStoppedMessage, kGenerationStopped);
    auto session = runtime_.openChatSession(container, systemInstructions_, parameters);
    if (!session.ok()) return session.error();
    return runtime_.respond(**session, message);
  });
  if (!response.ok() && response.error().code == kGenerationStopped) {
    logLLM(LogLevel::INFO, "Generation stopped: nothing waits for its answer");
    isProcessing = false;
    co_return LLMProcessResult{std::move(text), std::string(), std::string(kGenerationStoppedMessage), std::nullopt, true};
  }
  if (!response.ok()) {
    logLLM(LogLevel::ERROR, "Processing failed: " + response.error().message);
    isProcessing = false;
    co_return LLMProcessResult{std::move(text), "Error: " + response.error().message, response.error().message};
  }
  CleanedOutput checked = cleanOutputChecked(*response, text);
  std::string cleaned = std::move(checked.text);
  logLLM(LogLevel::INFO, "Processed " + std::to_string(graphemes::count(text)) + " -> " +
                             std::to_string(graphemes::count(cleaned)) + " chars in " +
                             formatSeconds(secondsSince(main_.clock(), start)) + "s");
  logLLM(LogLevel::INFO, ">>> LLM OUTPUT: " + privateText(cleaned, std::string::npos));
  isProcessing = false;
  co_return LLMProcessResult{std::move(cleaned), std::move(response).value(), std::nullopt, std::move(checked.unusable)};
}

// ----- download -----

void LLMService::pauseForQuit() {
  quitting_ = true;
  if (!downloadTask_ || !currentDownloadFile_) return;
  // Waited for, briefly: the transfer's thread answers within a block.
  auto saved = std::make_shared<std::promise<void>>();
  auto written = saved->get_future();
  downloadTask_->cancelByProducingResumeData([saved, path = resumeDataPath(*currentDownloadFile_)](
                                                 std::optional<std::string> data) {
    if (data) (void)writeFileAtomically(path, *data, 0600);
    saved->set_value();
  });
  if (written.wait_for(std::chrono::milliseconds(500)) == std::future_status::ready)
    logLLM(LogLevel::INFO, "Download paused for quit, saved resume data for " + *currentDownloadFile_);
  else
    logLLM(LogLevel::WARN, "Download stopped for quit before its resume data came");
}

Task<Status> LLMService::downloadModel() {
  if (!main_.runsTasksOnCurrentThread()) co_await resumeOn(main_);
  if (quitting_) co_return Status(Error("Download was cancelled", kUrlErrorCancelled));
  if (downloadRunning_) {
    // NOTE: a second caller (the bootstrap and the settings page) waits for the
    // running download and gets its outcome, instead of a success that would
    // claim files that are not there yet.
    Completion<Status> done;
    downloadWaiters_.push_back(done);
    Status shared = co_await done;
    co_return shared;
  }
  if (isLoading.get()) co_return Status::success();

  downloadRunning_ = true;
  Status result = co_await runDownload();
  downloadRunning_ = false;
  auto waiters = std::move(downloadWaiters_);
  downloadWaiters_.clear();
  for (auto& waiter : waiters) waiter.resolve(result);
  co_return result;
}

Task<Status> LLMService::runDownload() {
  int64_t sum = 0;
  for (const auto& file : files_) sum += file.expectedBytes;
  isLoading = true;
  downloadProgress = 0.0;
  currentFileProgress = 0.0;
  downloadedBytes = 0;
  totalBytes = sum;
  error = std::nullopt;
  totalFiles = static_cast<int>(files_.size());
  loadingProgress = std::string("Preparing download...");

  Status result = co_await fetchFiles();

  if (!isLoaded.get()) isLoading = false;
  currentFileName = std::string();
  currentFileIndex = 0;
  currentDownloadFile_.reset();
  downloadTask_.reset();
  if (downloadSession_) {
    downloadSession_->invalidateAndCancel();
    downloadSession_.reset();
  }
  co_return result;
}

Task<Status> LLMService::fetchFiles() {
  const fs::path folder = modelDirectory();
  std::vector<fs::path> owned = {folder};
  for (const auto& file : files_) {
    owned.push_back(folder / file.name);
    owned.push_back(resumeDataPath(file.name));
  }
  if (Status linked = model_layout::refuseLinks(owned); !linked.ok()) {
    error = linked.error().message;
    logLLM(LogLevel::ERROR, linked.error().message);
    co_return linked;
  }
  if (auto made = ensureDirectory(folder); !made.ok()) co_return made;
  // The files still to come end in the model folder; each first lands whole
  // in the temporary folder.
  int64_t missing = 0;
  int64_t largest = 0;
  for (const auto& file : files_) {
    std::error_code ec;
    const auto existing = fs::file_size(folder / file.name, ec);
    if (!ec && static_cast<int64_t>(existing) >= file.expectedBytes) continue;
    missing += file.expectedBytes;
    largest = std::max(largest, file.expectedBytes);
  }
  Status room = checkFreeSpace(folder, missing, "language model");
  if (room.ok()) room = checkFreeSpace(temporaryDirectory(), largest, "language model");
  if (!room.ok()) {
    error = room.error().message;
    logLLM(LogLevel::ERROR, room.error().message);
    co_return room;
  }

  UrlSessionConfiguration configuration;
  configuration.requestTimeout = std::chrono::seconds(30);
  configuration.resourceTimeout = std::chrono::seconds(3600);
  downloadSession_ = sessions_(configuration);

  const std::string base = modelHubBaseURL(defaults_) + "/" + kHubRepository + "/resolve/main/";
  const size_t count = files_.size();
  int64_t done = 0;
  auto publishDone = [&] {
    downloadedBytes = done;
    if (totalBytes.get() > 0) downloadProgress = static_cast<double>(done) / static_cast<double>(totalBytes.get());
  };

  for (size_t i = 0; i < count; ++i) {
    const LLMModelFile file = files_[i];
    const fs::path target = folder / file.name;
    currentFileIndex = static_cast<int>(i + 1);
    currentFileName = file.name;
    currentFileProgress = 0.0;
    currentDownloadFile_ = file.name;

    std::error_code ec;
    const auto existing = fs::file_size(target, ec);
    if (!ec && static_cast<int64_t>(existing) >= file.expectedBytes) {
      currentFileProgress = 1.0;
      done += static_cast<int64_t>(existing);
      publishDone();
      continue;
    }

    loadingProgress = "Downloading " + file.name + "...";
    logLLM(LogLevel::INFO, "Downloading (" + std::to_string(i + 1) + "/" + std::to_string(count) + "): " + file.name);
    const std::string url = base + file.name;
    if (!isPlausibleUrl(url)) co_return downloadFailed("Invalid URL: " + url);

    auto fetched = co_await downloadFileWithDelegate(url, file.name);
    if (!fetched.ok()) co_return fetched.error();

    // NOTE: an error page or a cut-off body must never become a model file
    // (presence is existence only), so the size is checked before the move.
    const auto received = fs::file_size(*fetched, ec);
    if (ec || static_cast<int64_t>(received) != file.expectedBytes) {
      const std::string got = ec ? "an unreadable file" : std::to_string(received) + " bytes";
      fs::remove(*fetched, ec);
      deleteResumeData(file.name);
      Error failure = downloadFailed(file.name + " has " + got + " instead of " +
                                     std::to_string(file.expectedBytes));
      logLLM(LogLevel::ERROR, failure.message);
      error = failure.message;
      co_return failure;
    }

    fs::remove(target, ec);
    if (auto moved = moveFile(*fetched, target); !moved.ok()) co_return moved;
    deleteResumeData(file.name);
    done += file.expectedBytes;
    publishDone();
  }

  loadingProgress = std::string("Download complete");
  logLLM(LogLevel::INFO, "All files downloaded");
  isLoading = false;
  co_await loadModel();
  co_return Status::success();
}

Task<Result<fs::path>> LLMService::downloadFileWithDelegate(std::string url, std::string fileName, bool useResumeData) {
  if (!downloadSession_) co_return downloadFailed("Download session not initialized");
  Completion<Result<fs::path>> continuation;
  downloadContinuation_ = continuation;
  const uint64_t taskId = ++currentTaskId_;

  transferProgress_ = std::make_unique<ProgressRelay<DownloadProgress>>(
      main_, [weak = std::weak_ptr<LLMService*>(lifetime_), taskId](DownloadProgress progress) {
        auto self = weak.lock();
        if (self && (*self)->currentTaskId_ == taskId) (*self)->reportProgress(progress);
      });
  auto makeHandlers = [this, taskId] {
    std::weak_ptr<LLMService*> weak = lifetime_;
    MainExecutor* main = &main_;
    DownloadTaskHandlers handlers;
    handlers.onProgress = [sender = transferProgress_->sender()](const DownloadProgress& progress) {
      sender.push(progress);
    };
    handlers.onComplete = [weak, main, taskId](Result<UrlDownloadResult> result, std::optional<std::string> resume) {
      main->post([weak, taskId, result = std::move(result), resume = std::move(resume)]() mutable {
        if (auto self = weak.lock()) (*self)->finishTransfer(taskId, std::move(result), std::move(resume));
      });
    };
    return handlers;
  };

  auto resumeData = useResumeData ? readFile(resumeDataPath(fileName)) : Result<std::string>(Error("not used"));
  if (resumeData.ok()) {
    logLLM(LogLevel::INFO, "Resuming download for " + fileName + "...");
    downloadTask_ = downloadSession_->downloadTask(*resumeData, makeHandlers());
  } else {
    const fs::path destination = temporaryDirectory() / (Uuid::random().uuidString() + ".tmp");
    currentTemporaryFile_ = destination;
    UrlRequest request;
    request.url = url;
    downloadTask_ = downloadSession_->downloadTask(std::move(request), destination, makeHandlers());
  }
  auto result = co_await continuation;

  if (!result.ok() && result.error().code == kUrlErrorCannotResume && resumeData.ok()) {
    // NOTE: resume data this session cannot use would fail every later call
    // too; it is dropped and the file starts over.
    logLLM(LogLevel::INFO, "Discarding unusable resume data for " + fileName);
    deleteResumeData(fileName);
    error = std::nullopt;
    auto fresh = co_await downloadFileWithDelegate(std::move(url), std::move(fileName), false);
    co_return fresh;
  }
  co_return result;
}

void LLMService::reportProgress(const DownloadProgress& progress) {
  if (progress.totalBytesExpected > 0)
    currentFileProgress = static_cast<double>(progress.totalBytesWritten) / static_cast<double>(progress.totalBytesExpected);
  loadingProgress = currentFileName.get() + ": " + formatBytes(progress.totalBytesWritten) + " / " +
                    formatBytes(progress.totalBytesExpected);
}

void LLMService::finishTransfer(uint64_t taskId, Result<UrlDownloadResult> result,
                                std::optional<std::string> resumeData) {
  if (taskId != currentTaskId_ || !downloadContinuation_) return;
  // The transfer's last figures are told before its end.
  if (transferProgress_) transferProgress_->flush();
  auto continuation = std::move(*downloadContinuation_);
  downloadContinuation_.reset();
  if (result.ok()) {
    continuation.resolve(result->file);
    return;
  }
  Error failure = std::move(result).error();
  if (failure.code == kUrlErrorCannotWriteFile && ranOutOfRoom(failure.message)) {
    // What it wrote would keep the disk full: the partial file goes, and
    // with it what would resume it.
    logLLM(LogLevel::ERROR, failure.message + "; the partial download is removed");
    if (resumeData) {
      if (auto parsed = DownloadResumeData::fromJson(*resumeData); parsed.ok()) {
        std::error_code ignored;
        fs::remove(parsed->partialFile, ignored);
      }
    }
    std::error_code ignored;
    if (!currentTemporaryFile_.empty()) fs::remove(currentTemporaryFile_, ignored);
    if (currentDownloadFile_) deleteResumeData(*currentDownloadFile_);
    resumeData.reset();
    failure = ranOutOfSpace("language model");
  }
  if (quitting_ && failure.code == kUrlErrorCancelled) {
    // Paused for the quit, its resume data saved then: nothing failed.
    continuation.resolve(std::move(failure));
    return;
  }
  if (resumeData && currentDownloadFile_) {
    (void)writeFileAtomically(resumeDataPath(*currentDownloadFile_), *resumeData, 0600);
    logLLM(LogLevel::INFO, "Saved resume data for " + *currentDownloadFile_);
  }
  // The session refuses answers outside 2xx; to the caller that is a failed download.
  if (failure.code == kUrlErrorBadServerResponse) failure = downloadFailed(failure.message);
  error = failure.message;
  continuation.resolve(std::move(failure));
}

}  // namespace voxlet
