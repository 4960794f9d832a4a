#pragma once
// Makes sure at launch that the local models are on disk and ready: checks
// which are present, downloads a Whisper model when none is (not in API-only
// mode, which needs none), downloads the
// language model when it is missing and wanted, loads it, then brings up the
// entity model in the background when entity extraction is on. Publishes its
// state and the running download's progress for the main window. A failed
// download is logged and only leaves its ready flag false.
//
// The entity model is brought up again whenever entity extraction is turned
// on later (fetched when missing, then loaded). A model that does not load
// is set aside (models/gliner2.unloadable, replacing an older one) and
// fetched again, once per bring-up. entityModel says where this stands, for
// the entity sheet.
//
// Main executor only. The services it drives are borrowed and must outlive it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_settings.h"
#include "models/bootstrap_services.h"
#include "models/gliner2_download_service.h"
#include "models/model_download_service.h"
#include "platform/async/executor.h"
#include "platform/async/task.h"
#include "platform/observable.h"
#include "platform/weak_self.h"

namespace voxlet {

class ModelBootstrapService {
 public:
  struct BootstrapState {
    enum class Kind { error, idle, checking, downloadingWhisper, downloadingLLM, downloadingGLiNER2, loadingModels, ready };
    Kind kind = Kind::idle;
    std::string message;  // for error only

    static BootstrapState of(Kind k) { return BootstrapState{k, {}}; }
    static BootstrapState error(std::string text) { return BootstrapState{Kind::error, std::move(text)}; }
    bool operator==(const BootstrapState& other) const {
      return kind == other.kind && (kind != Kind::error || message == other.message);
    }
  };
  using Kind = BootstrapState::Kind;

  // The entity model's bring-up.
  struct EntityModelState {
    enum class Kind { idle, downloading, loading, loaded, failed };
    Kind kind = Kind::idle;
    double progress = 0;  // downloading
    // Downloading or loading again: why the model on disk did not load.
    // Failed: why it is not there.
    std::string reason;
    bool operator==(const EntityModelState&) const = default;
  };

  struct Services {
    BootstrapTranscriptionService& transcription;
    BootstrapLanguageModel& languageModel;
    BootstrapEntityModels& entityModels;
    ModelDownloadService& whisperDownloads;
    GLiNER2DownloadService& entityDownloads;
  };

  // `utility` runs the entity-model loading (off the main thread in the app).
  ModelBootstrapService(MainExecutor& main, Executor& utility, AppSettings& settings, Services services);
  ~ModelBootstrapService();
  ModelBootstrapService(const ModelBootstrapService&) = delete;
  ModelBootstrapService& operator=(const ModelBootstrapService&) = delete;

  static ModelBootstrapService& shared();
  static void setShared(ModelBootstrapService* service);

  Published<BootstrapState> state{BootstrapState::of(Kind::idle)};
  Published<double> downloadProgress{0.0};
  Published<std::string> progressText;
  Published<bool> whisperReady{false};
  Published<bool> llmReady{false};
  Published<bool> gliner2Ready{false};
  Published<EntityModelState> entityModel;

  // The first call runs the bootstrap; later calls return at once. Returns
  // before the entity model is downloaded or loaded.
  Task<void> startBootstrap();
  // Returns once this start's Whisper step is over (its file found, fetched,
  // failed or stopped, or none wanted): the speech model's load need not wait
  // for the language model's download and load behind it.
  Task<void> whisperStepDone();

  void updateProgressText(std::optional<int64_t> downloadedBytes, std::optional<int64_t> totalBytes);

  // The user paused or cancelled this start's Whisper download.
  bool whisperDownloadStopped() const { return whisperDownloadStopped_; }

  // Quit: the bootstrap starts no further download or load; the one under
  // way is the download services' to pause.
  void stopForQuit() { quitting_ = true; }

 private:
  // Whether "encoder.mlpackage" is there (logged; gliner2Ready when it is).
  bool lookForEntityModel();
  Task<void> bringUpEntityModel(bool present);
  // Fetches the entity model; false (the state says why) when it could not.
  Task<bool> downloadEntityModel(std::string reason);
  // Loads it off the main executor; a model that does not load is set aside.
  Task<Status> loadEntityModel();
  void endWhisperStep();
  bool is(Kind kind) const { return state.get().kind == kind; }

  MainExecutor& main_;
  Executor& utility_;
  AppSettings& settings_;
  Services services_;
  bool hasStartedBootstrap_ = false;
  bool whisperDownloadStopped_ = false;
  bool whisperStepOver_ = false;
  bool quitting_ = false;
  bool entityStepReached_ = false;  // the bootstrap got to the entity model
  bool entityBringUpRunning_ = false;
  std::vector<Completion<Unit>> whisperStepWaiters_;
  SubscriptionBag cancellables_;
  WeakSelf<ModelBootstrapService> lifetime_{this};  // weakly held by the mirrors
};

}  // namespace voxlet
