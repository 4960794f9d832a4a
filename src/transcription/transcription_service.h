#pragma once
// Owns the local transcription model: knows which one is selected, loads it
// (Whisper through WhisperTranscriber, Parakeet through ParakeetTranscriber),
// transcribes sample arrays with it, passes the text through the vocabulary
// post-processor and unloads the model after 900 s without use (checked
// every 30 s on the main executor's clock).
//
// Threading: lives on the main executor; every published property is written
// there and every operation must be called there. Whisper files are opened on
// a loader executor, inference runs on the engines' own queues; the service
// awaits them, so the main thread stays free. Overlapping loadModel calls run
// one after the other.
// Ownership: borrows the executor, the settings and the Parakeet engine. The
// service must outlive the tasks it starts (the application keeps it for its
// whole life).

#include <array>
#include <deque>
#include <list>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_settings.h"
#include "platform/async/serial_queue.h"
#include "platform/async/task.h"
#include "platform/async/timer.h"
#include "platform/observable.h"
#include "transcription/post_processor.h"
#include "transcription/engines/parakeet_transcriber.h"
#include "transcription/engines/whisper_transcriber.h"

namespace voxlet {

// whisperMedium is fetched from the main window's download card; the
// settings list offers the other three (kAllTranscriptionModels).
enum class TranscriptionModel { parakeet, whisperLargeV3Turbo, whisperLargeV3, whisperMedium };
inline constexpr std::array<TranscriptionModel, 3> kAllTranscriptionModels = {
    TranscriptionModel::parakeet, TranscriptionModel::whisperLargeV3Turbo, TranscriptionModel::whisperLargeV3};
// "parakeet", "ggml-large-v3-turbo.bin", "ggml-large-v3.bin", "ggml-medium.bin" (the stored setting).
std::string_view rawValue(TranscriptionModel model);
std::optional<TranscriptionModel> transcriptionModelFromRaw(std::string_view raw);
std::string_view displayName(TranscriptionModel model);  // "Parakeet", "Whisper Turbo", "Whisper Large", "Whisper Medium"
std::optional<WhisperModel> whisperModelOf(TranscriptionModel model);
TranscriptionModel transcriptionModelOf(WhisperModel model);

// Error codes of TranscriptionService (Error::code).
enum class TranscriptionError : int { modelNotFound = 1201, loadFailed = 1202, notLoaded = 1203 };
Error makeTranscriptionModelNotFound(const std::string& what);  // "Model not found at: " + what
Error makeTranscriptionLoadFailed();                            // "Failed to load transcription model"
Error makeTranscriptionNotLoaded();                             // "Transcription service not loaded"

// What switchModel asks of a model downloader: fetch one Whisper model file
// into the models folder.
class WhisperModelDownloader {
 public:
  virtual ~WhisperModelDownloader() = default;
  virtual Task<Status> download(WhisperModel model) = 0;
};

// Settings a user may set by hand: "whisperThreads" (a positive count
// replaces the one chosen from the cores and the load) and "whisperAudioContextSizedToClip".
inline constexpr const char* kWhisperThreadsKey = "whisperThreads";
inline constexpr const char* kWhisperAudioContextSizedToClipKey = "whisperAudioContextSizedToClip";
// Benchmarks only: a generated model's text held to this many tokens (see
// WhisperConfiguration::forcedTextTokens); 0 or unset: off.
inline constexpr const char* kWhisperBenchmarkTextTokensKey = "whisperBenchmarkTextTokens";
inline constexpr int64_t kMaxWhisperThreads = 64;
WhisperConfiguration tunedWhisperConfiguration(const UserDefaults& defaults);

// How one transcription runs. A run started ahead of need (at the end of
// speech, before the stop) may be given up: the engine polls `cancel`, and a
// silent run writes no log line, so a run given up leaves no trace.
struct TranscriptionRunOptions {
  CancellationToken cancel;
  enum class Logging { normal, silent } logging = Logging::normal;
  // A recording still runs beside this transcription: its capture, detector
  // and level meter keep a core, or Whisper's threads, which wait for each
  // other at every layer, keep stalling on them.
  bool besideRecording = false;
  // A background run (a remote device's batch) gives the engine way to every
  // other run: it starts only while no other run is under way, and one asked
  // for while it runs cancels it, so it runs again, whole, once they are
  // done. The user's dictation thus never waits for it beyond the moment the
  // engine takes to stop. Its own `cancel` is looked at between its tries.
  enum class Priority { normal, background } priority = Priority::normal;
};

class TranscriptionService {
 public:
  struct Dependencies {
    MainExecutor& main;
    AppSettings& settings;
    ParakeetEngine& parakeetEngine;
    // Where Whisper files are opened; null: a thread of the service's own.
    Executor* whisperLoader = nullptr;
    // Where the transcribers' "com.voxlet.whisper" queues run; null: their own threads.
    Executor* whisperQueueOn = nullptr;
  };

  explicit TranscriptionService(Dependencies dependencies);
  ~TranscriptionService();
  TranscriptionService(const TranscriptionService&) = delete;
  TranscriptionService& operator=(const TranscriptionService&) = delete;

  // The post-processed text of the samples, loading the model first if needed.
  Task<Result<std::string>> transcribe(std::vector<float> samples, TranscriptionRunOptions options = {});
  Task<Status> loadModel();
  // Ends with the load under way, however long it takes; a load announced
  // but not begun within kLoadWaitLimit is begun by the waiter itself.
  Task<Status> waitForLoading();
  // Makes `model` the current one: fetches it when it is missing (a Whisper
  // file with `downloader`, which is required then; Parakeet through its
  // engine), loads it, and only then releases the model it replaces and
  // stores the selection. Until then the model in use keeps transcribing; a
  // failure leaves it, the selection and the current model as they were.
  // The model already loaded and current is left as it is.
  Task<Status> switchModel(TranscriptionModel model, WhisperModelDownloader* downloader);
  void cleanup();
  // Ends the Whisper transcriptions under way (they fail as cancelled) and
  // waits for their worker; for quitting, before the engines go away.
  void abortTranscriptions();
  void onRecordingStarted();

  // Whether the model's file is on this computer (Parakeet's as its engine finds it).
  bool isModelDownloaded(TranscriptionModel model) const;
  // The stored selection: what the user chose, whichever model a start-up
  // fallback put in `currentModel` meanwhile.
  TranscriptionModel chosenModel() const;
  bool isWhisperModelDownloaded(WhisperModel model) const;
  std::string currentModelPath() const;
  static bool isAnyWhisperModelDownloaded();

  // Whether the local model can take a recording now: loaded, loading from
  // disk, unloaded for inactivity, or a Whisper file on disk (each loads on
  // demand). A Parakeet load that first fetches its model serves only once
  // that download ends; the start-up load announced at construction counts
  // once it has begun or while its model's file is on disk.
  bool canServeLocally() const;
  // A Parakeet load whose model is not on disk fetches it first.
  bool loadWaitsForDownload() const;
  // The last load of the current model ended in this error and none has
  // started since.
  std::optional<Error> lastLoadFailure() const;
  // The start-up load announced at construction will not come (nothing to
  // load for this run): the wait ends, unless a load is under way.
  void startupLoadSkipped();
  // How long the load under way (or the start-up load awaited) still takes,
  // by what the last load of this model took; none when that is not known
  // or nothing loads.
  std::optional<Duration> loadTimeLeft() const;

  const std::filesystem::path& modelsDirectory() const { return modelsDirectory_; }

  Published<bool> isLoaded{false};
  Published<bool> isLoading{false};
  Published<bool> isTranscribing{false};
  Published<TranscriptionModel> currentModel{TranscriptionModel::parakeet};
  Published<WhisperConfiguration> configuration;
  Published<bool> wasAutoUnloaded{false};
  // The Whisper model whose file failed to load and was set aside (the user
  // must fetch it again), until a copy of it loads or is downloaded.
  Published<std::optional<WhisperModel>> setAsideModel;
  // The model a switch is bringing in (fetching or loading it), until the
  // switch ends either way.
  Published<std::optional<TranscriptionModel>> switchingTo;

  static constexpr Duration kInactivityTimeout = std::chrono::seconds(900);
  static constexpr Duration kInactivityCheckInterval = std::chrono::seconds(30);
  static constexpr Duration kLoadWaitLimit = std::chrono::seconds(60);
  // The seconds each model's last load took, by the model's raw value.
  static constexpr const char* kLoadSecondsKey = "speechModelLoadSeconds";

 private:
  // One model's engine, opened but not yet in use.
  struct OpenedEngine {
    std::shared_ptr<WhisperTranscriber> whisper;
    std::shared_ptr<ParakeetTranscriber> parakeet;
  };
  Task<Result<std::string>> transcribeNow(std::vector<float> samples, TranscriptionRunOptions options);
  Task<Result<std::string>> transcribeInBackground(std::vector<float> samples, TranscriptionRunOptions options);
  Task<Status> performLoad();
  Task<Result<OpenedEngine>> openEngine(TranscriptionModel model);
  void adopt(TranscriptionModel model, OpenedEngine engine, SteadyTime loadStart, bool remember = true);
  void releaseEngines();
  Task<void> takeLoadTurn();
  void startInactivityTimer();
  void checkInactivity();
  void unloadDueToInactivity();
  void releaseLoadTurn();

  MainExecutor& main_;
  AppSettings& settings_;
  ParakeetEngine& parakeetEngine_;
  Executor* whisperQueueOn_;
  std::unique_ptr<SerialQueue> ownLoader_;
  Executor* whisperLoader_;

  std::shared_ptr<WhisperTranscriber> whisperTranscriber_;
  std::shared_ptr<ParakeetTranscriber> parakeetTranscriber_;
  PostProcessor postProcessor_;
  std::filesystem::path modelsDirectory_;
  std::optional<SteadyTime> lastTranscriptionTime_;
  std::unique_ptr<RepeatingTimer> inactivityTimer_;

  // Turns of loadModel: the running load, then the waiters in arrival order.
  bool loadRunning_ = false;
  std::deque<Completion<Unit>> loadWaiters_;
  // Waits for a load announced but not begun, woken when one takes its turn.
  std::vector<Completion<bool>> loadBeginWaiters_;
  std::optional<std::pair<TranscriptionModel, Error>> lastLoadFailure_;
  std::optional<SteadyTime> loadStartedAt_;
  // Raised when a transcription waits for the load under way (or the next):
  // the load's warm-up run is then not begun, or ended, so the waiting
  // dictation is the first run instead of the second.
  CancellationSource warmUpUnwanted_;
  int transcriptionsAwaitingLoad_ = 0;
  // Runs of normal priority under way, the background runs in the engine
  // (their cancellations), and the background runs waiting for the others.
  int normalRuns_ = 0;
  std::list<CancellationSource> backgroundRuns_;
  std::deque<Completion<Unit>> backgroundWaiters_;
};

}  // namespace voxlet
