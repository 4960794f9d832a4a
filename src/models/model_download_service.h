#pragma once
// Downloads a Whisper model file into the models folder in four byte ranges
// fetched in parallel into chunk files (ChunkedDownload), merges them and
// publishes its progress for the views and the bootstrap. Partial chunks are
// kept when a run fails or is paused, and the next run resumes from them.
//
// Two instances exist in the app (the shared one used by the bootstrap and
// the settings page, and the dictation core's own); the process-wide
// DownloadRegistry keeps them from writing the same chunk files at once.
//
// Main executor only: every operation and publication runs there. Received
// blocks are written on the sessions' delegate threads; the merge runs on a
// worker queue of the service.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "models/chunked_download.h"
#include "models/download_registry.h"
#include "models/model_layout.h"
#include "platform/async/executor.h"
#include "platform/async/serial_queue.h"
#include "platform/async/task.h"
#include "platform/async/timer.h"
#include "platform/net/url_session.h"
#include "platform/observable.h"
#include "platform/user_defaults.h"

namespace voxlet {

class ModelDownloadService {
 public:
  // DownloadError
  static constexpr int kDownloadFailed = 1;
  static constexpr int kInvalidModel = 2;
  static constexpr int kCancelled = kChunkErrorPaused;
  static Error downloadFailed(const std::string& message) { return Error("Download failed: " + message, kDownloadFailed); }
  static Error invalidModel() { return Error("Invalid model specified", kInvalidModel); }
  static Error cancelled() { return Error("Download was cancelled", kCancelled); }
  static constexpr const char* kPausedText = "Download paused - can be resumed";

  static constexpr int numberOfChunks = 4;
  // The sizes of the published model files, in bytes.
  static const std::map<WhisperModel, int64_t>& expectedSizes();

  // `sizes` replaces expectedSizes() (tests serve small files); the merge
  // runs on `fileWork` when given (tests), else on a queue of the service.
  ModelDownloadService(MainExecutor& main, UrlSessionFactory sessions, UserDefaults& defaults,
                       std::map<WhisperModel, int64_t> sizes = expectedSizes(), Executor* fileWork = nullptr);
  ~ModelDownloadService();
  ModelDownloadService(const ModelDownloadService&) = delete;
  ModelDownloadService& operator=(const ModelDownloadService&) = delete;

  // The instance registered by the composition root.
  static ModelDownloadService& shared();
  static void setShared(ModelDownloadService* service);

  Published<bool> isDownloading{false};
  Published<double> progress{0.0};
  Published<int64_t> downloadedBytes{0};
  Published<int64_t> totalBytes{0};
  Published<std::optional<std::string>> error;
  Published<std::optional<WhisperModel>> currentModel;
  Published<std::optional<WallTime>> downloadStartTime;
  Published<int> elapsedSeconds{0};

  std::filesystem::path modelsDirectory() const { return model_layout::modelsDirectory(); }

  // Ends when the model file is in place (at once when it already was, after
  // removing chunk files a finished run left behind). A run
  // of the same model by any instance is waited for, not duplicated; a run of
  // another model by this instance is waited for first. Fails with the
  // underlying file or network error, downloadFailed (refused answers,
  // incomplete chunks), invalidModel, or cancelled after cancelDownload().
  Task<Status> download(WhisperModel model);

  struct PartialProgress {
    int64_t bytesOnDisk = 0;
    int64_t expectedSize = 0;
    int percent = 0;
    bool operator==(const PartialProgress&) const = default;
  };
  // From the model's chunk files alone, whatever the service is doing.
  std::optional<PartialProgress> partialProgress(WhisperModel model) const;

  // Pauses the running download; the chunk files stay for the next run. Once
  // every chunk is in, the merge is let finish and the download succeeds.
  void cancelDownload();
  // Stops the running download and deletes what it saved: the next run
  // starts from nothing. Fails the download as cancelled, with no error shown.
  void discardDownload();
  // Deletes what a paused or failed download of `model` saved; a running
  // one (of either instance) is stopped the same way when it is this
  // instance's, and left alone when it is the other's.
  void discardSavedDownload(WhisperModel model);
  // Flushes and closes the open chunk files.
  void closeChunkHandles();
  // Quit: the running download pauses as cancelDownload() does (its chunks
  // stay for the next start; a merge under way is let finish) and no other
  // starts: download() then ends as cancelled at once.
  void pauseForQuit();

  std::string elapsedTimeString() const;  // "%d:%02d"
  std::string sizeString() const;         // "5.3 MB" or "812.1 MB / 1.62 GB"
  // What a paused download has kept: "Paused · 5.3 MB / 1.62 GB saved".
  static std::string savedString(const PartialProgress& saved);

 private:
  Task<Status> runDownload(WhisperModel model, std::string url);
  void startElapsedTimer();
  void stopElapsedTimer();
  void finish();

  MainExecutor& main_;
  UrlSessionFactory sessions_;
  UserDefaults& defaults_;
  std::map<WhisperModel, int64_t> sizes_;
  ChunkProgress chunkProgress_;
  std::unique_ptr<ChunkedDownload> engine_;
  std::shared_ptr<DownloadRegistry::Run> activeRun_;
  bool discardRequested_ = false;
  bool pauseRequested_ = false;
  bool quitting_ = false;
  RepeatingTimer elapsedTimer_;
  SerialQueue files_;  // merge work; declared last so it stops first
  Executor& fileWork_;
};

}  // namespace voxlet
