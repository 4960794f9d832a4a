#pragma once
// Fetches the speaker-embedding model archive from the maker's file server on
// demand (one plain download, no resume), unpacks it safely into the models
// folder (extractModelArchive) and removes the archive. The HTTP status is
// checked: an error answer never becomes the archive.
//
// Main executor only; the unpacking runs on a worker queue of the service.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/async/executor.h"
#include "platform/async/serial_queue.h"
#include "platform/async/task.h"
#include "platform/net/url_session.h"
#include "platform/observable.h"
#include "platform/user_defaults.h"
#include "platform/weak_self.h"

namespace voxlet {

class SpeakerEmbeddingDownloadService {
 public:
  // DownloadError
  static constexpr int kArchiveNotFound = 1;
  static constexpr int kExtractionFailed = 2;
  static Error archiveNotFound() { return Error("Speaker embedding archive not found after download", kArchiveNotFound); }
  static Error extractionFailed() { return Error("Failed to extract speaker embedding model", kExtractionFailed); }

  SpeakerEmbeddingDownloadService(MainExecutor& main, UrlSessionFactory sessions, UserDefaults& defaults);
  ~SpeakerEmbeddingDownloadService();
  SpeakerEmbeddingDownloadService(const SpeakerEmbeddingDownloadService&) = delete;
  SpeakerEmbeddingDownloadService& operator=(const SpeakerEmbeddingDownloadService&) = delete;

  static SpeakerEmbeddingDownloadService& shared();
  static void setShared(SpeakerEmbeddingDownloadService* service);

  // The folder that must hold "SpeakerEmbedding.mlpackage" (~/.voxlet/models/speaker-embedding).
  std::filesystem::path modelsDirectory() const;

  Published<bool> isDownloading{false};
  Published<double> progress{0.0};
  Published<std::optional<std::string>> error;

  // Ends without error when the package is in place: at once when it was,
  // after the running download when one runs, else after this download.
  Task<Status> downloadIfNeeded();

 private:
  Task<Status> downloadArchive(std::filesystem::path archive, std::string url);
  Task<Status> run();

  MainExecutor& main_;
  UrlSessionFactory sessions_;
  UserDefaults& defaults_;
  std::unique_ptr<UrlSession> session_;
  std::shared_ptr<UrlDownloadTask> downloadTask_;
  WeakSelf<SpeakerEmbeddingDownloadService> lifetime_{this};  // weakly held by posted work
  SerialQueue files_;  // declared last so it stops first
};

}  // namespace voxlet
