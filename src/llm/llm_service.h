#pragma once
// The local language model (Qwen3-1.7B, 4-bit, in the hub's mlx layout under
// ~/.voxlet/models/llm/qwen3-1.7b-4bit): the list and presence of its nine
// files, their download from the model hub (one after another, resuming from
// saved resume data), loading and warm-up, and the rewriting of texts with an
// instruction, the answer cleaned by cleanOutput. Publishes its state for the
// settings page and the model bootstrap.
//
// Threading: every operation and every published property lives on the main
// executor (an operation called elsewhere hops there first). The runtime's
// blocking calls run on the service's worker queue; the download's callbacks
// arrive on the URL session's thread and are handed to the main executor.
//
// Ownership: the runtime, the session factory's sessions and the defaults are
// borrowed and must outlive the service. The loaded container is kept until
// the service is destroyed. Rewrites reach the service through the request
// queue (LLMQueueManager), which runs one at a time.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/executor.h"
#include "platform/async/progress_relay.h"
#include "platform/async/serial_queue.h"
#include "platform/async/task.h"
#include "llm/language_model_runtime.h"
#include "platform/net/url_session.h"
#include "platform/observable.h"
#include "platform/result.h"
#include "platform/user_defaults.h"
#include "llm/llm_text_processor.h"
#include "llm/preset_prompt.h"
#include "platform/weak_self.h"

namespace voxlet {

struct LLMModelFile {
  std::string name;
  int64_t expectedBytes = 0;
};

struct LLMServiceOptions {
  // The files to check and download, in order (tests serve small ones).
  std::vector<LLMModelFile> requiredFiles;
  // Where finished transfers land before they are moved into the model
  // folder; the system's temporary folder when empty.
  std::filesystem::path temporaryDirectory;
  // Runs the worker queue's work on this executor instead of its own thread
  // (tests pass the virtual-time loop).
  Executor* workerExecutor = nullptr;
  // Instructions of every chat session that rewrites a text; the local
  // model's punctuation prompt when empty.
  std::string systemInstructions;
};

class LLMService final : public LLMTextProcessor {
 public:
  using PresetPrompt = voxlet::PresetPrompt;

  // LLMError
  static constexpr int kDownloadFailed = 1;
  static constexpr int kDownloadCancelled = 2;
  static constexpr int kModelNotFound = 3;
  static Error downloadFailed(const std::string& message) { return Error("Download failed: " + message, kDownloadFailed); }
  static Error downloadCancelled() { return Error("Download was cancelled", kDownloadCancelled); }
  static Error modelNotFound() { return Error("Model not found", kModelNotFound); }
  // The failure a request carries back when no model is loaded.
  static constexpr const char* kModelNotLoaded = "The local language model is not loaded.";

  // The hub repository the files come from, at revision main.
  static constexpr const char* kHubRepository = "mlx-community/Qwen3-1.7B-4bit";

  // The nine files of the model with their published sizes.
  static const std::vector<LLMModelFile>& defaultRequiredFiles();
  // The local model's instructions for rewrites (491 characters).
  static const std::string& defaultSystemInstructions();

  LLMService(MainExecutor& main, LanguageModelRuntime& runtime, UrlSessionFactory sessions, UserDefaults& defaults,
             LLMServiceOptions options = {});
  ~LLMService() override;
  LLMService(const LLMService&) = delete;
  LLMService& operator=(const LLMService&) = delete;

  // The instance registered by the composition root.
  static LLMService& shared();
  static void setShared(LLMService* service);

  Published<bool> isLoading{false};
  Published<bool> isLoaded{false};
  Published<std::string> loadingProgress;
  Published<std::optional<std::string>> error;
  Published<bool> isProcessing{false};
  Published<bool> isWarmedUp{false};
  Published<double> downloadProgress{0.0};
  Published<std::string> currentFileName;
  Published<int> currentFileIndex{0};
  Published<int> totalFiles{0};
  Published<double> currentFileProgress{0.0};
  Published<int64_t> downloadedBytes{0};
  Published<int64_t> totalBytes{0};

  const std::vector<LLMModelFile>& requiredFiles() const { return files_; }
  const std::string& systemInstructions() const { return systemInstructions_; }
  // ~/.voxlet/models/llm/qwen3-1.7b-4bit, from $HOME at the time of the call.
  std::filesystem::path modelDirectory() const;

  // Existence only: a file of any size, even empty, counts.
  bool isModelDownloaded() const;
  std::vector<std::string> missingModelFiles() const;

  // Loads the model and warms it up; returns at once when it is loaded or a
  // load or download runs. Never fails: a failure ends in `error`.
  Task<void> loadModel();

  // Rewrites `text` with `prompt`. Returns the text itself (and an empty raw
  // output) when no model is loaded or the text is blank, and the text with
  // "Error: " + description when the generation fails; a result without an
  // answer of the model says why in `failure` (a blank text is not one).
  // `cancel` stops the generation at its next token (the text comes back,
  // marked stopped).
  Task<LLMProcessResult> process(std::string text, std::string prompt, CancellationToken cancel = {}) override;

  // Stops the running generation (a rewrite or the warm-up) at its next
  // token, and every later one at its start: the process is quitting, and
  // nothing waits for an answer. Any thread; the destructor does it too.
  void stopGenerating() { stopAll_.cancel(); }
  // At quit: the running transfer stops with its resume data saved before
  // this returns (the main loop may not turn again), so the next start goes
  // on from there; nothing of it is told as a failure.
  void pauseForQuit();
  // The message of a stopped generation's failure.
  static constexpr const char* kGenerationStoppedMessage = "The generation was stopped";

  // Fetches the missing files into the model folder, then loads the model.
  // Fails with the first error of the folder, the transfer or the move; a
  // refused answer or a file of the wrong size fails with downloadFailed and
  // never lands in the model folder. A call while another download runs waits
  // for that one and shares its result; a call while a load runs returns at once.
  Task<Status> downloadModel();

  // "." + name + ".resume" in the model folder.
  std::filesystem::path resumeDataPath(const std::string& fileName) const;
  void deleteResumeData(const std::string& fileName) const;

  // The generation parameters of a rewrite of `text` and of the warm-up.
  static GenerationParameters processingParameters(std::string_view text);
  static GenerationParameters warmUpParameters();
  // "999 B", "1.5 KB", "512.3 MB", "1.23 GB" (decimal units; negatives in B).
  static std::string formatBytes(int64_t bytes);

 private:
  Task<void> warmUp();
  Task<Status> runDownload();
  Task<Status> fetchFiles();
  Task<Result<std::filesystem::path>> downloadFileWithDelegate(std::string url, std::string fileName,
                                                               bool useResumeData = true);
  void reportProgress(const DownloadProgress& progress);
  void finishTransfer(uint64_t taskId, Result<UrlDownloadResult> result, std::optional<std::string> resumeData);
  std::filesystem::path temporaryDirectory() const;

  MainExecutor& main_;
  LanguageModelRuntime& runtime_;
  UrlSessionFactory sessions_;
  UserDefaults& defaults_;
  std::vector<LLMModelFile> files_;
  std::filesystem::path temporaryDirectory_;
  const std::string systemInstructions_;

  std::shared_ptr<ModelContainer> modelContainer_;
  std::unique_ptr<UrlSession> downloadSession_;
  std::shared_ptr<UrlDownloadTask> downloadTask_;
  std::optional<Completion<Result<std::filesystem::path>>> downloadContinuation_;
  std::optional<std::string> currentDownloadFile_;
  // Where a fresh transfer writes: the session may fail before it has resume data naming it.
  std::filesystem::path currentTemporaryFile_;
  uint64_t currentTaskId_ = 0;
  // The running transfer's progress, at a bounded rate (main thread).
  std::unique_ptr<ProgressRelay<DownloadProgress>> transferProgress_;
  bool downloadRunning_ = false;
  bool quitting_ = false;
  std::vector<Completion<Status>> downloadWaiters_;
  // Lets callbacks posted by the session find out that the service is gone.
  WeakSelf<LLMService> lifetime_{this};
  // Cancelled at quit: every generation's parameters ask it (from the worker).
  CancellationSource stopAll_;
  SerialQueue worker_;  // declared last: it finishes its work before the rest goes
};

}  // namespace voxlet
