#pragma once
// The model services behind the seams their users declare: downloads of one
// model file, the Whisper and speaker-model downloads, and what the start-up
// bootstrap asks of the transcription, language and entity models. Main
// thread; the production graph owns each of them.

#include <filesystem>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "context/gliner2_service.h"
#include "llm/llm_service.h"
#include "models/model_bootstrap_service.h"
#include "models/model_download_service.h"
#include "models/model_layout.h"
#include "models/speaker_embedding_download_service.h"
#include "platform/async/task.h"
#include "platform/ml/model_file_fetcher.h"
#include "platform/net/url_session.h"
#include "streaming/speaker_embedding_service.h"
#include "transcription/transcription_service.h"

namespace voxlet::wiring {

// Downloads one model file through a URL session, refusing error answers.
class UrlSessionFileFetcher final : public ModelFileFetcher {
 public:
  explicit UrlSessionFileFetcher(UrlSessionFactory sessions) : sessions_(std::move(sessions)) {}
  Task<Status> fetch(std::string url, std::filesystem::path destination) override {
    auto session = std::shared_ptr<UrlSession>(sessions_(UrlSessionConfiguration{}));
    Completion<Status> done;
    const auto partial = destination.string() + ".download";
    UrlRequest request;
    request.url = url;
    session->downloadTask(std::move(request), partial,
                          DownloadTaskHandlers{{}, [done, partial, destination](Result<UrlDownloadResult> r,
                                                                                std::optional<std::string>) {
                            std::error_code ec;
                            if (!r.ok()) {
                              std::filesystem::remove(partial, ec);
                              done.resolve(r.error());
                            } else if (r->response.statusCode != 200) {
                              std::filesystem::remove(partial, ec);
                              done.resolve(Error("Download failed: HTTP " + std::to_string(r->response.statusCode)));
                            } else {
                              std::filesystem::rename(partial, destination, ec);
                              done.resolve(ec ? Status(Error("Cannot move the download into place: " + ec.message()))
                                              : Status::success());
                            }
                          }});
    Status status = co_await done;
    session->invalidateAndCancel();
    co_return status;
  }

 private:
  UrlSessionFactory sessions_;
};

class StartupLLM final : public StartupLanguageModel {
 public:
  explicit StartupLLM(LLMService& llm) : llm_(llm) {}
  bool isModelDownloaded() const override { return llm_.isModelDownloaded(); }
  Task<void> loadModel() override { return llm_.loadModel(); }

 private:
  LLMService& llm_;
};

class BootstrapTranscriptionAdapter final : public BootstrapTranscriptionService {
 public:
  bool isAnyWhisperModelDownloaded() const override { return TranscriptionService::isAnyWhisperModelDownloaded(); }
};

class EntityModelsAdapter final : public BootstrapEntityModels {
 public:
  explicit EntityModelsAdapter(GLiNER2Service& service) : service_(service) {}
  std::filesystem::path modelDirectory() const override { return service_.modelDirectory(); }
  Status loadModels() override {
    service_.loadModels();
    if (service_.isLoaded()) return Status::success();
    return Error(service_.loadFailure());
  }

 private:
  GLiNER2Service& service_;
};

// The speaker model of meeting mode: the shared embedding service and its
// download. Loads and unloads run on the queue of the embeddings (reading
// the network takes a while), in order with the embeddings asked there.
class SpeakerModelAdapter final : public MeetingSpeakerModel {
 public:
  SpeakerModelAdapter(SpeakerEmbeddingDownloadService& downloads, Executor& queue)
      : downloads_(downloads), queue_(queue) {}
  bool isInstalled() const override { return model_layout::isSpeakerEmbeddingModelPresent(); }
  Task<Status> downloadIfNeeded() override {
    auto awaited = co_await downloads_.downloadIfNeeded();
    co_return awaited;
  }
  void loadModel() override {
    queue_.post([] { SpeakerEmbeddingService::shared().loadModel(); });
  }
  void unloadModel() override {
    queue_.post([] { SpeakerEmbeddingService::shared().unloadModel(); });
  }

 private:
  SpeakerEmbeddingDownloadService& downloads_;
  Executor& queue_;
};

class WhisperDownloaderAdapter final : public WhisperModelDownloader {
 public:
  explicit WhisperDownloaderAdapter(ModelDownloadService& service) : service_(service) {}
  Task<Status> download(WhisperModel model) override { auto result = co_await service_.download(model);
    co_return result; }

 private:
  ModelDownloadService& service_;
};

}  // namespace voxlet::wiring
