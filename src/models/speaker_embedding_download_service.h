#pragma once
// Fetches the speaker-embedding model on demand: WeSpeaker's published
// VoxCeleb ResNet34 from the model hub (speakerEmbeddingCheckpointURL),
// config.yaml then avg_model.pt, through the model pipeline (model_pipeline.h:
// resumable byte ranges guarded by a record of the server's size and ETag,
// then the conversion into the package the runtime loads,
// convertWeSpeakerCheckpoint, as its own stage).
//
// Everything is downloaded into a hidden folder beside the package
// (".SpeakerEmbedding.mlpackage.partial"), deleted once the converted package
// is in place, so a package folder is never half there. A complete download
// that does not convert is deleted (fetching it again would give the same
// bytes).
//
// Main executor only; the merge and the conversion run on a worker queue.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "models/model_pipeline.h"
#include "platform/async/executor.h"
#include "platform/async/serial_queue.h"
#include "platform/async/task.h"
#include "platform/net/url_session.h"
#include "platform/observable.h"
#include "platform/user_defaults.h"

namespace voxlet {

class SpeakerEmbeddingDownloadService {
 public:
  // Error codes of the steps after the transfer.
  static constexpr int kModelNotUsable = 3;    // the download is no usable speaker model
  static constexpr int kPackageNotPlaced = 5;  // the finished folder could not be moved into place
  static constexpr int numberOfChunks = 4;
  // Far above any speaker model (ResNet34's checkpoint with its training head is 45 MB): a larger answer is not the model.
  static constexpr int64_t kLargestModel = 512LL << 20;

  SpeakerEmbeddingDownloadService(MainExecutor& main, UrlSessionFactory sessions, UserDefaults& defaults);
  ~SpeakerEmbeddingDownloadService();
  SpeakerEmbeddingDownloadService(const SpeakerEmbeddingDownloadService&) = delete;
  SpeakerEmbeddingDownloadService& operator=(const SpeakerEmbeddingDownloadService&) = delete;

  static SpeakerEmbeddingDownloadService& shared();
  static void setShared(SpeakerEmbeddingDownloadService* service);

  // The folder that must hold "SpeakerEmbedding.mlpackage" (~/.voxlet/models/speaker-embedding).
  std::filesystem::path modelsDirectory() const;
  // The hidden folder a download fills before it is renamed to the package.
  std::filesystem::path partialPackage() const;

  Published<bool> isDownloading{false};
  Published<double> progress{0.0};
  Published<int64_t> downloadedBytes{0};
  Published<int64_t> totalBytes{0};
  Published<std::optional<std::string>> error;
  // Stage, bytes and conversion of the running (or last) run.
  const Published<ModelPipelineProgress>& pipelineProgress() const { return pipeline_.progress; }

  // Ends without error when the package is in place: at once when it was,
  // after the running download when one runs, else after this download.
  Task<Status> downloadIfNeeded();

  // At quit: the running download pauses (what it saved is kept for the next
  // start, and no failure is told) and none starts after it.
  void pauseForQuit();

 private:
  ModelPipelinePlan plan() const;
  Task<Status> run();

  MainExecutor& main_;
  UserDefaults& defaults_;
  SerialQueue files_;
  ModelPipeline pipeline_;  // declared after the queue it works on
  Subscription mirroring_;
  bool quitting_ = false;
};

}  // namespace voxlet
