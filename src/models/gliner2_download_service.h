#pragma once
// Downloads the GLiNER2 entity model from the hub repository set in
// "entityModelRepo" (model_hosts.h; by default GLiNER2's published base model).
//
// A published GLiNER2 checkpoint (a repository without our manifest.json):
// the files GLiNER2's loader reads (kEntityCheckpointFiles), each size asked
// of the server, are fetched through the chunk engine into
// models/gliner2.download/ (resumable as below), then converted once into
// models/gliner2 (convertGliner2Checkpoint: a temporary folder renamed into
// place); the download is deleted after the conversion.
//
// A repository of the converted folder itself (the runtime's package weights
// and tokenizer/tokenizer.json):
//   1. "manifest.json" of the repository gives each file's size and SHA-256;
//   2. each file is fetched through the chunk engine (byte ranges in
//      parallel, resumable) into models/gliner2.download/, its size checked
//      against the manifest by every range answer and its SHA-256 after the
//      merge (a mismatching file is removed, so the next run fetches it anew);
//   3. only when every file is complete is the staging folder renamed to
//      models/gliner2, so "encoder.mlpackage" never appears in a partial model.
// Chunk files and finished files stay in the staging folder after a failure,
// and the next call resumes from them.
//
// Main executor only; merging and hashing run on a worker queue of the service.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/chunked_download.h"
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

  // The files of a GLiNER2 checkpoint the download fetches, in that order.
  static constexpr std::array<std::string_view, 4> kEntityCheckpointFiles = {
      kGliner2ConfigFile, kGliner2EncoderConfigFile, kGliner2TokenizerFile, kGliner2WeightsFile};

  std::filesystem::path modelsDirectory() const;

  // Ends when "encoder.mlpackage" is in the entity model folder (at once when
  // it already was; a running download is waited for).
  Task<Status> downloadModel();

  // Decimal units: "%.0f KB" below 1 MB, "%.1f MB" below 1 GB, else "%.2f GB".
  static std::string formatBytes(int64_t bytes);

 private:
  Task<Status> runDownload(std::string baseUrl);
  Task<Result<std::string>> fetchManifest(std::string url);
  Task<Status> fetchFile(const std::string& baseUrl, const EntityModelFile& file);
  Task<Result<std::vector<EntityModelFile>>> checkpointFiles(std::string baseUrl);
  Task<Status> convertCheckpoint();
  void publishProgress();
  void finish();

  MainExecutor& main_;
  UrlSessionFactory sessions_;
  UserDefaults& defaults_;
  int64_t completedBytes_ = 0;           // files done in this run
  int64_t laterBytes_ = 0;               // on disk for the files still to come
  std::map<int, int64_t> currentChunks_;  // bytes of the current file's chunks
  Subscription progressSubscription_;
  std::unique_ptr<ChunkedDownload> engine_;
  SerialQueue files_;  // declared last so it stops first
};

}  // namespace voxlet
