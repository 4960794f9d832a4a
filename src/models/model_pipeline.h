#pragma once
// The one road of every published checkpoint the system converts on the
// machine (Parakeet's .nemo, GLiNER2's hub files, WeSpeaker's ResNet):
//
//   1. each file's size (and ETag) is asked of the server, unless a complete
//      copy of it is already staged with its source record (or, when a
//      SHA-256 is published, its digest passes: a staged file is trusted only
//      once it does, at every run);
//   2. each file is fetched in byte ranges (ChunkedDownload) into the staging
//      folder, resuming from its chunk files. The source record beside it
//      (".<file>.size": the size and ETag the chunks were cut for) keeps a
//      partial file from being stitched to a changed upstream file: when the
//      server reports another size or ETag the partial file is discarded;
//   3. the merged file must have that size (and its SHA-256, when one is
//      published); its chunk files go only once the digest passed;
//   4. the converter turns the staging folder into the target. Converters
//      write beside the target under a temporary name and replace the target
//      by rename (model_replacement.h), so the target is never half written
//      and a kill leaves the old model or the new one; a marker beside the
//      target, written for the time of the conversion, tells the next run of
//      one that a kill (a logout, the out-of-memory killer) interrupted: that
//      run converts the kept checkpoint again;
//   5. the staged files go only after a successful conversion. A checkpoint
//      whose content cannot be converted goes too (fetching it again is the
//      only remedy); one that failed for a file error here (a full disk) or
//      was interrupted is kept, so the next run converts without downloading.
//
// A run holds the download lock beside the target (DownloadLock) from its
// start to its end: while another Voxlet on the same home runs the plan, this
// one waits, following that run's progress from the staged files, and is
// done when the other's target is in place, or takes over when the other
// stops. A converter that stops because it was asked to (a quit) ends the
// run as paused, never as failed.
//
// Errors name the file and the cause: "Cannot download <file>: <cause>",
// "Cannot convert the <model> checkpoint: <cause>".
//
// Progress has one shape for every model: the stage ("Downloading", then
// "Converting"), bytes on disk of all files against their total, and the
// conversion's fraction when the converter tells it.
//
// Main executor only; merging, hashing and converting run on `fileWork`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/chunked_download.h"
#include "models/download_registry.h"
#include "models/download_size_probe.h"
#include "platform/async/executor.h"
#include "platform/async/task.h"
#include "platform/net/url_session.h"
#include "platform/observable.h"
#include "platform/result.h"
#include "platform/weak_self.h"

namespace voxlet {

enum class ModelPipelineStage { idle, downloading, converting, finished, failed };

// "Downloading", "Converting", "Ready", "Failed"; "" when idle.
std::string_view stageTitle(ModelPipelineStage stage);

struct ModelPipelineProgress {
  ModelPipelineStage stage = ModelPipelineStage::idle;
  std::string file;                  // the file being fetched, while downloading
  int64_t downloadedBytes = 0;       // of all files, on disk
  int64_t totalBytes = 0;            // 0 until every size is known
  double conversionFraction = -1.0;  // -1 while the converter has not told
  std::string error;                 // when failed

  // Of the current stage, 0 to 1; -1 when it is not known.
  double fraction() const;
  bool isBusy() const { return stage == ModelPipelineStage::downloading || stage == ModelPipelineStage::converting; }
  bool operator==(const ModelPipelineProgress&) const = default;
};

struct ModelPipelineFile {
  std::string name;      // relative path in the staging folder (and the repository)
  std::string url;
  std::string sha256;    // lower-case hex when published; empty for none
  int64_t knownSize = 0; // published beside the file; 0 asks the server
};

// (staging folder, target, progress 0..1 from any thread) -> outcome.
using ModelConverter = std::function<Status(const std::filesystem::path&, const std::filesystem::path&,
                                            const std::function<void(double)>&)>;

struct ModelPipelinePlan {
  std::string model;  // "Parakeet": named in errors and log lines
  std::vector<ModelPipelineFile> files;
  std::filesystem::path staging;
  std::filesystem::path target;
  ModelConverter convert;
  // Whether a conversion failure lies in the checkpoint's content.
  std::function<bool(const Error&)> isContentError;
  // Whether the converter stopped because it was asked to (a quit): the run
  // ends as paused and keeps the checkpoint for the next one.
  std::function<bool(const Error&)> isStopped;
  // The staging folder itself goes after a success (else only the staged files).
  bool ownsStaging = true;
  int64_t largestFile = int64_t{16} << 30;  // a server reporting more is refused
  // What the conversion writes beside the checkpoint, per checkpoint byte:
  // room checked for before the download begins.
  double conversionRoom = 1.0;
  int64_t singleRangeBelow = 8 << 20;       // smaller files come in one range
  int numberOfChunks = 4;
  Duration requestTimeout = std::chrono::seconds(60);
  Duration resourceTimeout = std::chrono::hours(2);
  ChunkLogStyle log;  // its prefix starts every line of the pipeline too
};

// Error codes beside the chunk engine's and the transport's.
inline constexpr int kPipelineSourceRefused = 2801;     // no usable size, or another size than published
inline constexpr int kPipelineChecksumMismatch = 2802;  // the SHA-256 differs from the published one
inline constexpr int kPipelineCheckpointRefused = 2803; // the converter refused the checkpoint's content
inline constexpr int kPipelineConversionFailed = 2804;  // the conversion failed for a file error

class ModelPipeline {
 public:
  ModelPipeline(MainExecutor& main, UrlSessionFactory sessions, Executor& fileWork);
  ~ModelPipeline();
  ModelPipeline(const ModelPipeline&) = delete;
  ModelPipeline& operator=(const ModelPipeline&) = delete;

  Published<ModelPipelineProgress> progress;

  // Runs the plan to its end; one run at a time (the owner sees to it).
  Task<Status> run(ModelPipelinePlan plan);

  // Stops the running transfer; run() ends with kChunkErrorPaused and the
  // chunk files stay for the next run.
  void pause();
  void closeChunkHandles();
  // A failed run's report goes back to idle (the files are left as they are).
  void forgetFailure() {
    if (progress.get().stage == ModelPipelineStage::failed) publish(ModelPipelineProgress{});
  }
  // What a stopped run saved was deleted: the report goes back to idle, so
  // views that show the saved part read the disk again.
  void forgetSavedPart() { publish(ModelPipelineProgress{}); }

  // ".<name>.size" beside the staged file.
  static std::filesystem::path sourceRecord(const std::filesystem::path& staging, const std::string& name);
  static std::filesystem::path conversionMarker(const ModelPipelinePlan& plan);
  // Every staged file of the plan, its chunks and source record; nothing
  // when one of them lies behind a link.
  static void removeStagedFiles(const ModelPipelinePlan& plan);
  // Every path a run of the plan writes or deletes.
  static std::vector<std::filesystem::path> ownedPaths(const ModelPipelinePlan& plan);
  // What an interrupted run left staged for the next one, from the files
  // alone: the bytes on disk against the total the source records name
  // (or the published sizes). None when nothing is kept or a size is unknown.
  struct SavedPart {
    int64_t bytesOnDisk = 0;
    int64_t totalBytes = 0;
  };
  static std::optional<SavedPart> savedPart(const ModelPipelinePlan& plan);
  // For the owner that finds the model in place: what a kill after the
  // converter put it there left (the marker and the staged files) goes.
  static void removeConversionLeftovers(const ModelPipelinePlan& plan);

 private:
  struct Staged {
    DownloadSource source;
    bool complete = false;
    int64_t onDisk = 0;
  };
  Task<Status> download(const ModelPipelinePlan& plan);
  Task<Result<Staged>> prepare(const ModelPipelinePlan& plan, const ModelPipelineFile& file);
  Task<Status> fetch(const ModelPipelinePlan& plan, const ModelPipelineFile& file, const Staged& staged);
  // The staged file against its published SHA-256, on `fileWork`.
  Task<Status> verify(const ModelPipelineFile& file, const std::filesystem::path& target);
  Task<Status> convert(const ModelPipelinePlan& plan);
  // Publishes how the run ended and hands its result on.
  Status finishRun(const ModelPipelinePlan& plan, Status result);
  void publish(ModelPipelineProgress next) { progress = std::move(next); }

  MainExecutor& main_;
  UrlSessionFactory sessions_;
  Executor& fileWork_;
  std::unique_ptr<ChunkedDownload> engine_;
  int64_t doneBytes_ = 0;  // files complete in this run
  bool paused_ = false;
  WeakSelf<ModelPipeline> lifetime_{this};
};

}  // namespace voxlet
