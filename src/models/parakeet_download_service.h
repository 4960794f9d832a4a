#pragma once
// Brings the Parakeet TDT 0.6B v3 model onto the disk: NVIDIA's NeMo
// checkpoint from the model hub through the model pipeline (model_pipeline.h:
// byte ranges resumed from chunk files guarded by a record of the server's
// size and ETag, then the conversion into the ggml file the Parakeet engine
// loads, convertParakeetNemo, as its own stage).
//
// Disk: the checkpoint (about 2.5 GB) is deleted once it is converted, since
// nothing reads it again and the converted file (about 1.2 GB) is all the
// engine needs. When the conversion fails for want of disk space or another
// file error, the checkpoint is kept, so the next try converts without
// downloading again; when the checkpoint itself is unusable it is deleted,
// so the next try fetches it afresh.
//
// Main executor only; received blocks are written on the sessions' threads,
// the merge and the conversion run on a worker queue. One run per model file
// per process (DownloadRegistry).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "models/chunked_download.h"
#include "models/download_registry.h"
#include "models/model_pipeline.h"
#include "models/model_layout.h"
#include "platform/async/executor.h"
#include "platform/async/serial_queue.h"
#include "platform/async/task.h"
#include "platform/async/timer.h"
#include "platform/net/url_session.h"
#include "platform/observable.h"
#include "platform/user_defaults.h"

namespace voxlet {

// What the Parakeet engine asks for when its model file is missing.
class ParakeetModelDownloader {
 public:
  virtual ~ParakeetModelDownloader() = default;
  // Ends when model_layout::parakeetModelFile() is in place.
  virtual Task<Status> download() = 0;
};

class ParakeetDownloadService final : public ParakeetModelDownloader {
 public:
  static constexpr int numberOfChunks = 4;
  // Far above the published checkpoint; a server reporting more is refused.
  static constexpr int64_t kMaxCheckpointBytes = int64_t{16} << 30;
  static constexpr const char* kPausedText = "Download paused - can be resumed";

  // The conversion runs on `fileWork` when given (tests), else on a queue of
  // the service.
  ParakeetDownloadService(MainExecutor& main, UrlSessionFactory sessions, UserDefaults& defaults,
                          Executor* fileWork = nullptr);
  ~ParakeetDownloadService() override;
  ParakeetDownloadService(const ParakeetDownloadService&) = delete;
  ParakeetDownloadService& operator=(const ParakeetDownloadService&) = delete;

  Published<bool> isDownloading{false};
  Published<bool> isConverting{false};
  Published<double> progress{0.0};
  Published<int64_t> downloadedBytes{0};
  Published<int64_t> totalBytes{0};
  Published<std::optional<std::string>> error;
  // Stage, bytes and conversion of the running (or last) run.
  const Published<ModelPipelineProgress>& pipelineProgress() const { return pipeline_.progress; }
  Published<std::optional<WallTime>> downloadStartTime;
  Published<int> elapsedSeconds{0};

  // Ends when the model file is in place (at once when it already was). A
  // run by any instance is waited for, not duplicated. Fails with
  // "Cannot download parakeet-tdt-0.6b-v3.nemo: …" (refused answers, a wrong
  // size, incomplete chunks, a network or file error), "Download was
  // cancelled" after cancelDownload(), or "Cannot convert the Parakeet
  // checkpoint: …".
  Task<Status> download() override;

  // Pauses the running download; the chunk files stay for the next run.
  void cancelDownload();
  // Stops the running download and deletes what it saved: the next run
  // starts from nothing. The download fails as cancelled, with no error shown.
  // With none running, what a paused or failed run saved is deleted.
  void discardDownload();
  // What a paused or failed run kept for the next one, from the files alone.
  std::optional<ModelPipeline::SavedPart> savedPart() const;
  // The last run's failure is no longer reported (a run nobody asked for).
  void forgetFailure();
  void closeChunkHandles();
  // Quit: the running download pauses (its chunks stay), a conversion under
  // way stops at its next step (the checkpoint stays, converted at the next
  // start), and no run starts any more: download() ends as paused at once.
  // Neither is reported as a failure.
  void pauseForQuit();
  // At start, on the service's file queue: what a run ended by a quit or a
  // kill left beside a model that is in place (the conversion marker, the
  // checkpoint) goes, whichever road then loads the model.
  void removeLeftovers();

  std::string elapsedTimeString() const;  // "%d:%02d"
  std::string sizeString() const;         // "%.0f MB" or "%.0f / %.0f MB"

 private:
  Task<Status> runDownload();
  ModelPipelinePlan plan() const;
  void mirror(const ModelPipelineProgress& now);

  MainExecutor& main_;
  UserDefaults& defaults_;
  std::shared_ptr<DownloadRegistry::Run> activeRun_;
  bool discardRequested_ = false;
  // Set on the main thread, read by the conversion on the file queue.
  std::shared_ptr<std::atomic<bool>> quitting_ = std::make_shared<std::atomic<bool>>(false);
  RepeatingTimer elapsedTimer_;
  SerialQueue files_;  // merge and conversion
  Executor& fileWork_;
  ModelPipeline pipeline_;  // declared after the queue it works on
  Subscription mirroring_;
};

}  // namespace voxlet
