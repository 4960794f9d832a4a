#pragma once
// Downloads the GLiNER2 entity-model archive from the maker's file server in
// four parallel byte ranges (the chunk engine of the Whisper download),
// merges the chunks into "gliner2.tar.gz", unpacks it safely into the models
// folder (extractModelArchive) and removes chunks and archive. Partial chunks,
// and the archive when the unpacking fails, stay for the next call.
//
// Main executor only; merge and unpacking run on a worker queue of the service.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "models/chunked_download.h"
#include "models/download_registry.h"
#include "platform/async/executor.h"
#include "platform/async/serial_queue.h"
#include "platform/async/task.h"
#include "platform/net/url_session.h"
#include "platform/observable.h"
#include "platform/user_defaults.h"

namespace voxlet {

class GLiNER2DownloadService {
 public:
  // Error codes of the unpacking step (the texts are the user-facing ones).
  static constexpr int kArchiveNotFound = 1;   // "Archive not found after merge"
  static constexpr int kTarFailed = 2;         // "tar extraction failed (exit N)"
  static constexpr int kModelNotFound = 3;     // "Model files not found after extraction"
  static constexpr int kArchiveRefused = 4;    // an unsafe member
  static constexpr int64_t kArchiveSize = 499'043'145;
  static constexpr int numberOfChunks = 4;

  // `archiveSize` replaces kArchiveSize (tests serve small archives).
  GLiNER2DownloadService(MainExecutor& main, UrlSessionFactory sessions, UserDefaults& defaults,
                         int64_t archiveSize = kArchiveSize);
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

  std::filesystem::path modelsDirectory() const;

  // Ends when "encoder.mlpackage" is in the entity model folder (at once when
  // it already was; a running download is waited for).
  Task<Status> downloadModel();

  // Decimal units: "%.0f KB" below 1 MB, "%.1f MB" below 1 GB, else "%.2f GB".
  static std::string formatBytes(int64_t bytes);

 private:
  Task<Status> runDownload(std::string url);
  void finish();

  MainExecutor& main_;
  UrlSessionFactory sessions_;
  UserDefaults& defaults_;
  int64_t archiveSize_;
  ChunkProgress chunkProgress_;
  std::unique_ptr<ChunkedDownload> engine_;
  SerialQueue files_;  // declared last so it stops first
};

}  // namespace voxlet
