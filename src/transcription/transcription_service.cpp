#include "transcription/transcription_service.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "models/model_layout.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/utf8.h"
#include "transcription/engines/ggml_model_check.h"

namespace voxlet {

std::string_view rawValue(TranscriptionModel model) {
  switch (model) {
    case TranscriptionModel::parakeet: return "parakeet";
    case TranscriptionModel::whisperLargeV3Turbo: return "ggml-large-v3-turbo.bin";
    case TranscriptionModel::whisperLargeV3: return "ggml-large-v3.bin";
    case TranscriptionModel::whisperMedium: return "ggml-medium.bin";
  }
  return "parakeet";
}

std::optional<TranscriptionModel> transcriptionModelFromRaw(std::string_view raw) {
  for (auto model : kAllTranscriptionModels)
    if (rawValue(model) == raw) return model;
  if (rawValue(TranscriptionModel::whisperMedium) == raw) return TranscriptionModel::whisperMedium;
  return std::nullopt;
}

std::string_view displayName(TranscriptionModel model) {
  switch (model) {
    case TranscriptionModel::parakeet: return "Parakeet";
    case TranscriptionModel::whisperLargeV3Turbo: return "Whisper Turbo";
    case TranscriptionModel::whisperLargeV3: return "Whisper Large";
    case TranscriptionModel::whisperMedium: return "Whisper Medium";
  }
  return "Parakeet";
}

std::optional<WhisperModel> whisperModelOf(TranscriptionModel model) {
  switch (model) {
    case TranscriptionModel::parakeet: return std::nullopt;
    case TranscriptionModel::whisperLargeV3Turbo: return WhisperModel::largev3turbo;
    case TranscriptionModel::whisperLargeV3: return WhisperModel::largev3;
    case TranscriptionModel::whisperMedium: return WhisperModel::medium;
  }
  return std::nullopt;
}

TranscriptionModel transcriptionModelOf(WhisperModel model) {
  switch (model) {
    case WhisperModel::medium: return TranscriptionModel::whisperMedium;
    case WhisperModel::largev3: return TranscriptionModel::whisperLargeV3;
    case WhisperModel::largev3turbo: return TranscriptionModel::whisperLargeV3Turbo;
  }
  return TranscriptionModel::whisperLargeV3Turbo;
}

Error makeTranscriptionModelNotFound(const std::string& what) {
  return Error("Model not found at: " + what, static_cast<int>(TranscriptionError::modelNotFound));
}
Error makeTranscriptionLoadFailed() {
  return Error("Failed to load transcription model", static_cast<int>(TranscriptionError::loadFailed));
}
Error makeTranscriptionNotLoaded() {
  return Error("Transcription service not loaded", static_cast<int>(TranscriptionError::notLoaded));
}

namespace {

void info(const std::string& message) { log(LogLevel::INFO, LogCategory::Whisper, message); }

}  // namespace

WhisperConfiguration tunedWhisperConfiguration(const UserDefaults& defaults) {
  WhisperConfiguration tuned;
  const int64_t threads = defaults.integerForKey(kWhisperThreadsKey);
  if (threads > 0) tuned.threads = static_cast<int>(std::min<int64_t>(threads, kMaxWhisperThreads));
  // On unless the user set it off.
  if (defaults.object(kWhisperAudioContextSizedToClipKey))
    tuned.audioContextSizedToClip = defaults.boolForKey(kWhisperAudioContextSizedToClipKey);
  if (const int64_t held = defaults.integerForKey(kWhisperBenchmarkTextTokensKey); held > 0)
    tuned.forcedTextTokens = static_cast<int>(std::min<int64_t>(held, 200));
  return tuned;
}

TranscriptionService::TranscriptionService(Dependencies dependencies)
    : main_(dependencies.main),
      settings_(dependencies.settings),
      parakeetEngine_(dependencies.parakeetEngine),
      whisperQueueOn_(dependencies.whisperQueueOn),
      ownLoader_(dependencies.whisperLoader ? nullptr : std::make_unique<SerialQueue>("com.voxlet.whisper.load")),
      whisperLoader_(dependencies.whisperLoader ? dependencies.whisperLoader : ownLoader_.get()),
      modelsDirectory_(paths::modelsDirectory()) {
  // Made 0700 with every missing parent: this is often the first folder of
  // ~/.voxlet. A failure shows later as a missing model.
  (void)ensureDirectory(modelsDirectory_);
  if (auto saved = transcriptionModelFromRaw(settings_.selectedTranscriptionModel.get())) currentModel = *saved;
  configuration = tunedWhisperConfiguration(settings_.defaults());
  setAsideModel = model_layout::setAsideWhisperModel(modelsDirectory_);
  if (currentModel.get() == TranscriptionModel::parakeet || isAnyWhisperModelDownloaded()) isLoading = true;
}

TranscriptionService::~TranscriptionService() = default;

bool TranscriptionService::isWhisperModelDownloaded(WhisperModel model) const {
  std::error_code ec;
  return std::filesystem::exists(modelsDirectory_ / std::string(rawValue(model)), ec);
}

TranscriptionModel TranscriptionService::chosenModel() const {
  return transcriptionModelFromRaw(settings_.selectedTranscriptionModel.get()).value_or(currentModel.get());
}

bool TranscriptionService::isModelDownloaded(TranscriptionModel model) const {
  auto whisper = whisperModelOf(model);
  return whisper ? isWhisperModelDownloaded(*whisper) : parakeetEngine_.hasModels();
}

std::string TranscriptionService::currentModelPath() const {
  auto whisper = whisperModelOf(currentModel.get());
  if (!whisper) return "";
  return (modelsDirectory_ / std::string(rawValue(*whisper))).string();
}

bool TranscriptionService::isAnyWhisperModelDownloaded() {
  const auto folder = paths::modelsDirectory();
  std::error_code ec;
  for (auto model : kAllWhisperModels)
    if (std::filesystem::exists(folder / std::string(rawValue(model)), ec)) return true;
  return false;
}

Task<Status> TranscriptionService::loadModel() {
  VOXLET_DCHECK_ON(main_);
  co_await takeLoadTurn();
  Status status = co_await performLoad();
  releaseLoadTurn();
  co_return status;
}

// NOTE: loads are serialised here rather than trusting every caller to check
// isLoading first; a second load waits for the first to finish.
Task<void> TranscriptionService::takeLoadTurn() {
  if (loadRunning_) {
    Completion<Unit> turn;
    loadWaiters_.push_back(turn);
    co_await turn;
  }
  loadRunning_ = true;
  // A wait for a load that had not begun now follows this one.
  for (const auto& waiter : std::exchange(loadBeginWaiters_, {})) waiter.resolve(true);
}

void TranscriptionService::releaseLoadTurn() {
  if (loadWaiters_.empty()) {
    loadRunning_ = false;
    return;
  }
  auto next = loadWaiters_.front();
  loadWaiters_.pop_front();
  next.resolve(Unit{});  // the turn passes on; loadRunning_ stays true
}

Task<Status> TranscriptionService::performLoad() {
  isLoaded = false;
  lastLoadFailure_.reset();
  const auto start = main_.clock().monotonicNow();
  loadStartedAt_ = start;
  isLoading = true;
  warmUpUnwanted_ = CancellationSource();
  if (transcriptionsAwaitingLoad_ > 0) warmUpUnwanted_.cancel();
  wasAutoUnloaded = false;
  const auto model = currentModel.get();
  // A first Parakeet load fetches the model: its time says nothing of the next.
  const bool fetches = !whisperModelOf(model) && !parakeetEngine_.hasModels();
  auto opened = co_await openEngine(model);
  loadStartedAt_.reset();
  if (!opened.ok()) {
    lastLoadFailure_.emplace(model, opened.error());
    isLoading = false;
    co_return opened.error();
  }
  adopt(model, std::move(opened).value(), start, !fetches);
  co_return Status::success();
}

Task<Result<TranscriptionService::OpenedEngine>> TranscriptionService::openEngine(TranscriptionModel model) {
  OpenedEngine engine;
  if (auto whisper = whisperModelOf(model)) {
    const std::string path = (modelsDirectory_ / std::string(rawValue(*whisper))).string();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) co_return makeTranscriptionModelNotFound(path);
    info("Loading Whisper model from: " + path);
    // NOTE: the task is built in its own statement: GCC 12 destroys a
    // temporary lambda argument twice when it sits in a co_await expression.
    auto open = [path, queueOn = whisperQueueOn_, warmUpUnwanted = warmUpUnwanted_.token()] {
      auto created = WhisperTranscriber::create(path, queueOn);
      if (created.ok()) (*created)->warmUp(warmUpUnwanted);
      return created;
    };
    auto opening = runOn(*whisperLoader_, std::move(open));
    auto created = co_await std::move(opening);
    if (!created.ok()) {
      log(LogLevel::ERROR, LogCategory::Whisper, "Failed to initialize Whisper transcriber");
      // A damaged file would count as present for ever; moved aside, it is
      // fetched again by the next download.
      if (!checkWhisperModelFile(path).ok()) {
        const auto aside = model_layout::refusedModelFile(path);
        // One damaged file is kept to look into, not one per model: each is gigabytes.
        std::error_code ignored;
        for (auto other : kAllWhisperModels)
          if (other != *whisper)
            std::filesystem::remove(model_layout::refusedModelFile(modelsDirectory_ / std::string(rawValue(other))),
                                    ignored);
        std::error_code moved;
        std::filesystem::rename(path, aside, moved);
        if (!moved) {
          log(LogLevel::ERROR, LogCategory::Whisper, "Damaged model file moved aside: " + aside.string());
          setAsideModel = whisper;
        }
      }
      co_return makeTranscriptionLoadFailed();
    }
    engine.whisper = std::shared_ptr<WhisperTranscriber>(std::move(created).value());
    // A sound copy loads, however it came: the damaged one (gigabytes) has
    // nothing left to tell.
    std::error_code ignored;
    std::filesystem::remove(model_layout::refusedModelFile(path), ignored);
    if (setAsideModel.get() == whisper) setAsideModel = std::nullopt;
  } else {
    info("Loading Parakeet engine");
    auto transcriber = std::make_shared<ParakeetTranscriber>(parakeetEngine_);
    Status loaded = co_await transcriber->load();
    if (!loaded.ok()) co_return loaded.error();
    engine.parakeet = std::move(transcriber);
  }
  co_return engine;
}

void TranscriptionService::adopt(TranscriptionModel model, OpenedEngine engine, SteadyTime loadStart, bool remember) {
  if (engine.whisper) whisperTranscriber_ = std::move(engine.whisper);
  if (engine.parakeet) parakeetTranscriber_ = std::move(engine.parakeet);
  wasAutoUnloaded = false;
  lastLoadFailure_.reset();
  isLoaded = true;
  const double seconds = toSeconds(main_.clock().monotonicNow() - loadStart);
  logTiming(LogCategory::Whisper, model == TranscriptionModel::parakeet ? "Parakeet loaded" : "Whisper loaded", seconds);
  // What the next wait for this model is told.
  if (remember) {
    auto known = settings_.defaults().object(kLoadSecondsKey).value_or(nlohmann::json::object());
    if (!known.is_object()) known = nlohmann::json::object();
    known[std::string(rawValue(model))] = std::round(seconds * 100) / 100;
    settings_.defaults().set(kLoadSecondsKey, std::move(known));
  }
  isLoading = false;
  lastTranscriptionTime_ = main_.clock().monotonicNow();
  startInactivityTimer();
}

Task<Status> TranscriptionService::waitForLoading() {
  VOXLET_DCHECK_ON(main_);
  // The limit bounds only the wait for a load announced but not begun: a
  // load under way is followed to its end, however long a cold file takes,
  // and ends the wait in its own words.
  const auto deadline = main_.clock().monotonicNow() + kLoadWaitLimit;
  // Woken by the load's begin or end itself: a poll added up to its
  // interval to the wait of a dictation stopped during the load.
  while (isLoading.get()) {
    Completion<bool> moved;
    const Subscription watch = isLoading.subscribe([moved](bool loading) {
      if (!loading) moved.resolve(true);
    });
    TimerHandle limit;
    if (!loadRunning_) {
      const auto left = deadline - main_.clock().monotonicNow();
      if (left <= Duration::zero()) {
        // Nothing began it: the waiter's own load ends the wait.
        info("Model not loaded, loading now...");
        co_return co_await loadModel();
      }
      loadBeginWaiters_.push_back(moved);
      limit = main_.postAfter(left, [moved] { moved.resolve(false); });
    }
    co_await moved;
    limit.cancel();
  }
  if (isLoaded.get()) co_return Status::success();
  // The waiter is told why, in the load's own words.
  if (lastLoadFailure_) co_return lastLoadFailure_->second;
  co_return makeTranscriptionNotLoaded();
}

std::optional<Error> TranscriptionService::lastLoadFailure() const {
  if (!lastLoadFailure_ || lastLoadFailure_->first != currentModel.get()) return std::nullopt;
  return lastLoadFailure_->second;
}

bool TranscriptionService::loadWaitsForDownload() const {
  return isLoading.get() && currentModel.get() == TranscriptionModel::parakeet &&
         !isModelDownloaded(TranscriptionModel::parakeet);
}

bool TranscriptionService::canServeLocally() const {
  const TranscriptionModel model = currentModel.get();
  // The start-up load announced at construction counts once it runs, or
  // when its file is there to load: a missing one may never come.
  const bool loading = isLoading.get() && !loadWaitsForDownload() && (loadRunning_ || isModelDownloaded(model));
  return isLoaded.get() || loading || wasAutoUnloaded.get() || (whisperModelOf(model) && isModelDownloaded(model));
}

void TranscriptionService::startupLoadSkipped() {
  if (!loadRunning_) isLoading = false;
}

std::optional<Duration> TranscriptionService::loadTimeLeft() const {
  if (isLoaded.get() || !isLoading.get() || loadWaitsForDownload()) return std::nullopt;
  const auto known = settings_.defaults().object(kLoadSecondsKey);
  if (!known || !known->is_object()) return std::nullopt;
  const auto entry = known->find(std::string(rawValue(currentModel.get())));
  if (entry == known->end() || !entry->is_number()) return std::nullopt;
  const double seconds = entry->get<double>();
  if (!std::isfinite(seconds) || seconds <= 0 || seconds > 3600) return std::nullopt;
  const auto expected = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
  // Awaited but not begun (the start-up load comes after the model check).
  if (!loadStartedAt_) return expected;
  const Duration elapsed = main_.clock().monotonicNow() - *loadStartedAt_;
  // Slower than last time: how much longer is not known.
  if (elapsed >= expected) return std::nullopt;
  return expected - elapsed;
}

Task<Result<std::string>> TranscriptionService::transcribe(std::vector<float> samples, TranscriptionRunOptions options) {
  VOXLET_DCHECK_ON(main_);
  if (options.priority == TranscriptionRunOptions::Priority::background) {
    auto running = transcribeInBackground(std::move(samples), std::move(options));
    co_return co_await std::move(running);
  }
  // Held while this run is under way: background runs step aside for it.
  struct NormalRun {
    TranscriptionService& service;
    explicit NormalRun(TranscriptionService& s) : service(s) {
      ++service.normalRuns_;
      for (const CancellationSource& background : service.backgroundRuns_) background.cancel();
    }
    ~NormalRun() {
      if (--service.normalRuns_ > 0) return;
      for (const Completion<Unit>& waiter : std::exchange(service.backgroundWaiters_, {})) waiter.resolve(Unit{});
    }
    NormalRun(const NormalRun&) = delete;
    NormalRun& operator=(const NormalRun&) = delete;
  };
  const NormalRun normal(*this);
  auto running = transcribeNow(std::move(samples), std::move(options));
  co_return co_await std::move(running);
}

Task<Result<std::string>> TranscriptionService::transcribeInBackground(std::vector<float> samples,
                                                                       TranscriptionRunOptions options) {
  for (;;) {
    while (normalRuns_ > 0) {
      Completion<Unit> free;
      backgroundWaiters_.push_back(free);
      co_await free;
    }
    if (options.cancel.isCancelled()) co_return makeParakeetCancelled();
    CancellationSource yield;
    const auto entry = backgroundRuns_.insert(backgroundRuns_.end(), yield);
    TranscriptionRunOptions run = options;
    run.cancel = yield.token();
    auto running = transcribeNow(samples, std::move(run));
    Result<std::string> result = co_await std::move(running);
    backgroundRuns_.erase(entry);
    if (result.ok() || !yield.isCancelled()) co_return result;
    info("A background transcription gave way to another; it runs again once that one is done");
  }
}

Task<Result<std::string>> TranscriptionService::transcribeNow(std::vector<float> samples, TranscriptionRunOptions options) {
  const bool logged = options.logging == TranscriptionRunOptions::Logging::normal;
  // Held for as long as this transcription waits for a load.
  struct AwaitingLoad {
    int& count;
    explicit AwaitingLoad(int& c) : count(c) { ++count; }
    ~AwaitingLoad() { --count; }
    AwaitingLoad(const AwaitingLoad&) = delete;
    AwaitingLoad& operator=(const AwaitingLoad&) = delete;
  };
  std::optional<AwaitingLoad> awaiting;
  if (!isLoaded.get()) {
    awaiting.emplace(transcriptionsAwaitingLoad_);
    warmUpUnwanted_.cancel();
  }
  if (isLoading.get()) {
    // Said on every road, the run started at the end of speech too: it is
    // the dictation's one wait.
    info("Waiting for model to finish loading...");
    if (Status waited = co_await waitForLoading(); !waited.ok()) co_return waited.error();
  }
  if (!isLoaded.get() && !isLoading.get()) {
    if (logged) info("Model not loaded, loading now...");
    if (Status loaded = co_await loadModel(); !loaded.ok()) co_return loaded.error();
  }
  if (!isLoaded.get()) co_return makeTranscriptionNotLoaded();
  awaiting.reset();

  isTranscribing = true;
  const auto& clock = main_.clock();
  const auto t0 = clock.monotonicNow();
  const size_t count = samples.size();
  const auto model = currentModel.get();

  Result<std::string> engineText = makeTranscriptionNotLoaded();
  if (whisperModelOf(model)) {
    // Held for the await: an unload meanwhile does not pull the engine away.
    if (auto engine = whisperTranscriber_) {
      WhisperConfiguration run = configuration.get();
      run.quietLog = !logged;
      if (options.besideRecording && run.threads <= 0) run.threads = std::max(1, currentWhisperThreads() - 1);
      auto running = engine->transcribe(std::move(samples), std::move(run), options.cancel);
      engineText = co_await std::move(running);
    }
  } else {
    if (auto engine = parakeetTranscriber_) {
      auto running = engine->transcribe(std::move(samples), options.cancel);
      engineText = co_await std::move(running);
    }
  }
  if (!engineText.ok()) {
    isTranscribing = false;
    lastTranscriptionTime_ = clock.monotonicNow();
    co_return std::move(engineText).error();
  }

  const double asr = toSeconds(clock.monotonicNow() - t0);
  const auto p0 = clock.monotonicNow();
  // A decoder can stop inside a character; the text goes on to the desktop,
  // History and the plugins.
  std::string text = postProcessor_.process(desktopText(*engineText));
  const double post = toSeconds(clock.monotonicNow() - p0);
  const double total = toSeconds(clock.monotonicNow() - t0);
  const double audioSeconds = static_cast<double>(count) / 16000.0;
  const double rtf = audioSeconds > 0 ? total / audioSeconds : 0.0;
  if (logged)
    info("Transcribed " + formatFixed(audioSeconds, 1) + "s audio in " + formatFixed(total, 2) + "s (RTF: " +
         formatFixed(rtf, 2) + "x) - " + (model == TranscriptionModel::parakeet ? "Parakeet" : "Whisper") + ": " +
         formatFixed(asr, 2) + "s, post: " + formatFixed(post, 3) + "s");
  isTranscribing = false;
  lastTranscriptionTime_ = clock.monotonicNow();
  co_return text;
}

Task<Status> TranscriptionService::switchModel(TranscriptionModel model, WhisperModelDownloader* downloader) {
  VOXLET_DCHECK_ON(main_);
  const std::string raw(rawValue(model));
  if (model == currentModel.get() && isLoaded.get()) {
    settings_.selectedTranscriptionModel = raw;
    co_return Status::success();
  }
  switchingTo = model;
  auto ended = [this, model](Status status) {
    if (switchingTo.get() == model) switchingTo = std::nullopt;
    return status;
  };

  // What is missing is fetched first; the model in use keeps serving meanwhile.
  if (auto whisper = whisperModelOf(model); whisper && !isWhisperModelDownloaded(*whisper)) {
    if (!downloader) co_return ended(makeTranscriptionModelNotFound(raw));
    info("Model " + std::string(displayName(model)) + " not found, downloading...");
    if (Status downloaded = co_await downloader->download(*whisper); !downloaded.ok())
      co_return ended(downloaded.error());
  } else if (!whisper && !parakeetEngine_.hasModels()) {
    info("Model " + std::string(displayName(model)) + " not found, downloading...");
    auto fetched = co_await parakeetEngine_.downloadModels();
    if (!fetched.ok()) co_return ended(fetched.error());
  }

  // Under the load turn, so no other load changes what is loaded meanwhile.
  co_await takeLoadTurn();
  Status result;
  if (!isLoaded.get()) {
    // Nothing serves now: the chosen model loads as the current one, and the
    // one it was to replace is current again when it cannot.
    const TranscriptionModel previous = currentModel.get();
    const bool wasUnloaded = wasAutoUnloaded.get();
    currentModel = model;
    result = co_await performLoad();
    if (!result.ok()) {
      currentModel = previous;
      wasAutoUnloaded = wasUnloaded;
    }
  } else {
    // The model in use serves until the chosen one is ready.
    const auto start = main_.clock().monotonicNow();
    auto opened = co_await openEngine(model);
    if (opened.ok()) {
      releaseEngines();
      currentModel = model;
      adopt(model, std::move(opened).value(), start);
    } else {
      result = opened.error();
    }
  }
  if (result.ok()) settings_.selectedTranscriptionModel = raw;
  releaseLoadTurn();
  co_return ended(result);
}

void TranscriptionService::abortTranscriptions() {
  if (whisperTranscriber_) whisperTranscriber_->abortRunning();
}

void TranscriptionService::cleanup() {
  info("Cleaning up resources...");
  releaseEngines();
  isLoaded = false;
  wasAutoUnloaded = false;
  info("Cleanup complete");
}

void TranscriptionService::releaseEngines() {
  inactivityTimer_.reset();
  whisperTranscriber_.reset();
  if (parakeetTranscriber_) {
    parakeetTranscriber_->unload();
    parakeetTranscriber_.reset();
  }
}

void TranscriptionService::onRecordingStarted() {
  if (isLoaded.get() || isLoading.get()) return;
  info("Recording started - loading model...");
  spawn(main_, loadModel(), [](Status status) {
    if (!status.ok()) log(LogLevel::ERROR, LogCategory::Whisper, "Failed to load model: " + status.error().message);
  });
}

void TranscriptionService::startInactivityTimer() {
  inactivityTimer_ = std::make_unique<RepeatingTimer>(main_, kInactivityCheckInterval, [this] { checkInactivity(); });
  inactivityTimer_->start();
  info("Inactivity timer started (timeout: 900 sec)");
}

void TranscriptionService::checkInactivity() {
  if (!isLoaded.get() || isTranscribing.get() || !lastTranscriptionTime_) return;
  if (main_.clock().monotonicNow() - *lastTranscriptionTime_ >= kInactivityTimeout) unloadDueToInactivity();
}

void TranscriptionService::unloadDueToInactivity() {
  if (!isLoaded.get()) return;
  info("Unloading model due to inactivity...");
  // The timer is being ticked right now: stop it, destroy it after the tick.
  if (inactivityTimer_) {
    inactivityTimer_->stop();
    main_.post([timer = std::shared_ptr<RepeatingTimer>(std::move(inactivityTimer_))] {});
  }
  if (currentModel.get() == TranscriptionModel::parakeet) {
    if (parakeetTranscriber_) parakeetTranscriber_->unload();
    parakeetTranscriber_.reset();
  } else {
    whisperTranscriber_.reset();
  }
  isLoaded = false;
  wasAutoUnloaded = true;
  info(std::string(displayName(currentModel.get())) + " unloaded to free memory");
}

}  // namespace voxlet
