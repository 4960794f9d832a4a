#pragma once
// Downloads the GLiNER2 entity model from the hub repository set in
// "entityModelRepo" (model_hosts.h; by default GLiNER2's published base model).
//
// Both kinds of repository go through the model pipeline (model_pipeline.h):
// byte ranges resumed from chunk files in models/gliner2.download/, each
// file guarded by a record of the size (and ETag) it was cut for, then a
// stage that puts the folder in place:
//  - a published GLiNER2 checkpoint (a repository without our manifest.json):
//    the files GLiNER2's loader reads (kEntityCheckpointFiles), each size
//    asked of the server, converted into models/gliner2
//    (convertGliner2Checkpoint writes a temporary folder and renames it into
//    place); the download is deleted after the conversion;
//  - a repository of the converted folder itself: "manifest.json" gives each
//    file's size and SHA-256, checked after each file's merge; once every
//    file is complete the staging folder is renamed to models/gliner2, so
//    "encoder.mlpackage" never appears in a partial model.
// Chunk files and finished files stay in the staging folder after a failure,
// and the next call resumes from them (finished files proved by their
// digests, so a kill while the folder goes into place costs no download).
//
// Main executor only; merging, hashing and converting run on a worker queue.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/model_pipeline.h"
#include "models/download_registry.h"
#include "models/gliner2_checkpoint_converter.h"
#include "platform/async/executor.h"
#include "platform/async/serial_queue.h"
#include "platform/async/task.h"
#include "platform/net/url_session.h"
#include "platform/observable.h"
#include "platform/user_defaults.h"

namespace voxlet {

// One file of the entity model as the manifest describes it.
struct EntityModelFile {
  std::string path;  // relative to the model folder
  int64_t size = 0;
  std::string sha256;  // lower-case hex
  bool operator==(const EntityModelFile&) const = default;
};

// Reads "manifest.json": {"files": {"<path>": {"size": N, "sha256": "<hex>"}}}.
// Returns the runtime's files in loading order (the classifier when listed);
// other entries are ignored. A file the runtime needs that is missing, or an
// entry without a positive size or a 64-digit SHA-256, is an error.
Result<std::vector<EntityModelFile>> parseEntityModelManifest(std::string_view json);

class GLiNER2DownloadService {
 public:
  static constexpr int kModelNotFound = 3;      // "Model files not found after download"
  static constexpr int kManifestRefused = 5;    // the manifest could not be fetched or read
  static constexpr int kChecksumMismatch = 6;   // a file's SHA-256 differs from the manifest's
  static constexpr int kManifestMissing = 7;    // no manifest.json: the repository is taken for a checkpoint
  static constexpr int kCheckpointRefused = 8;  // the checkpoint cannot be converted
  static constexpr int numberOfChunks = 4;
  // Files below this size come in one range.
  static constexpr int64_t kSingleChunkBelow = 8 << 20;

  GLiNER2DownloadService(MainExecutor& main, UrlSessionFactory sessions, UserDefaults& defaults);
  ~GLiNER2DownloadService();
  GLiNER2DownloadService(const GLiNER2DownloadService&) = delete;
  GLiNER2DownloadService& operator=(const GLiNER2DownloadService&) = delete;

  static GLiNER2DownloadService& shared();
  static void setShared(GLiNER2DownloadService* service);

  Published<bool> isDownloading{false};
  Published<double> progress{0.0};
  Published<int64_t> downloadedBytes{0};
  Published<int64_t> totalBytes{0};
  Published<std::optional<std::string>> error;
  Published<bool> isConverting{false};
  // Stage, bytes and conversion of the running (or last) run.
  const Published<ModelPipelineProgress>& pipelineProgress() const { return pipeline_.progress; }

  // The files of a GLiNER2 checkpoint the download fetches, in that order.
  static constexpr std::array<std::string_view, 4> kEntityCheckpointFiles = {
      kGliner2ConfigFile, kGliner2EncoderConfigFile, kGliner2TokenizerFile, kGliner2WeightsFile};

  std::filesystem::path modelsDirectory() const;

  // Ends when "encoder.mlpackage" is in the entity model folder (at once when
  // it already was; a running download is waited for).
  Task<Status> downloadModel();

  // At quit: the running download pauses (what it saved is kept for the next
  // start, and no failure is told) and none starts after it.
  void pauseForQuit();

  // Decimal units: "%.0f KB" below 1 MB, "%.1f MB" below 1 GB, else "%.2f GB".
  static std::string formatBytes(int64_t bytes);

 private:
  // The plan without its files and converter (which the repository decides).
  static ModelPipelinePlan basePlan();
  Task<Status> runDownload(std::string baseUrl);
  Task<Result<std::string>> fetchManifest(std::string url);

  MainExecutor& main_;
  UrlSessionFactory sessions_;
  UserDefaults& defaults_;
  SerialQueue files_;
  ModelPipeline pipeline_;  // declared after the queue it works on
  Subscription mirroring_;
  bool quitting_ = false;
};

}  // namespace voxlet
