// The application state's wiring: what it depends on, the streaming
// services of the microphone and of the system audio (meeting mode), and the
// tray panels' models that share its lifetime. GUI thread, at start-up; the
// production graph owns what is made here.

#include <QGuiApplication>
#include <QWindow>
#include <algorithm>
#include <mutex>

#include "audio/audio_saving_service.h"
#include "context/context_stream_service.h"
#include "main/production_graph.h"
#include "streaming/streaming_transcription_service.h"
#include "streaming/system_audio_transcription_service.h"
#include "ui/floating/floating_recorder_model.h"

namespace voxlet::wiring {

void wireAppState(ProductionGraph& g) {
  AppStateDependencies deps;
  deps.main = &g.main;
  deps.settings = &g.settings;
  deps.audioRecorder = g.recorder.get();
  deps.transcriptionService = g.transcription.get();
  deps.historyStore = g.history.get();
  deps.transcriber = &g.transcriber;
  // The microphone's and the system audio's streaming services are made alike.
  auto makeStreamingService = [&g](double silence, double chunk) {
    return std::make_unique<StreamingTranscriptionService>(
        g.main, VADConfiguration{silence}, chunk,
        StreamingServices{sileroFactory(&g.fetcher, g.utility, g.defaults), &g.transcriber,
                          [&g](const std::string& text) { return g.postProcessor.process(text); },
                          [](std::vector<float> samples, WallTime date, bool meeting, const Uuid& recordId) {
                            AudioSavingService::shared().save(std::move(samples), date, meeting, recordId);
                          },
                          &SpeakerEmbeddingService::shared(), &g.speakerEmbeddings});
  };
  deps.makeStreamingService = makeStreamingService;
  deps.makeSystemAudioService = [&g, makeStreamingService] {
    return std::make_unique<SystemAudioTranscriptionService>(
        g.main, std::make_unique<SystemAudioRecorder>(g.systemAudioCapture, g.main),
        [&g] {
          return std::pair{g.settings.vadSilenceThreshold.get(),
                           static_cast<double>(rawValue(g.settings.chunkDurationThreshold.get()))};
        },
        makeStreamingService);
  };
  deps.speakerModel = &g.speakerModel;
  deps.cloudAddressSet = [api = g.api.get()] { return api && !api->baseURL().empty(); };
  deps.focusIsOnOwnPanel = [] {
    const QWindow* focused = QGuiApplication::focusWindow();
    return focused && focused->flags().testFlag(Qt::WindowDoesNotAcceptFocus);
  };
  deps.makeContextStream = [&g] {
    return std::make_unique<ContextStreamService>(g.main, g.pasteboard, g.imageCodec,
                                                  ContextStreamService::ScreenshotMonitorFactory{}, &g.contextWork);
  };
  // A recording that could not be written is said with its dictation's
  // result. The save queue outlives the graph: it posts only while the
  // graph's executor lives.
  struct Relay {
    std::mutex mutex;
    MainExecutor* main;  // guarded by mutex; null once the graph goes
    std::weak_ptr<AppState> app;
  };
  auto relay = std::make_shared<Relay>();
  relay->main = &g.main;
  g.saveFailureRelay = std::shared_ptr<void>(nullptr, [relay](void*) {
    std::lock_guard lock(relay->mutex);
    relay->main = nullptr;
  });
  deps.saveRecording = [](std::vector<float> samples, WallTime start, const Uuid& recordId) {
    AudioSavingService::shared().save(std::move(samples), start, false, recordId);
  };
  deps.beginLiveRecording = [](const Uuid& recordId, WallTime start) {
    return AudioSavingService::shared().beginLiveRecording(recordId, start);
  };
  // The length of an interrupted row is that of the audio it kept.
  deps.keepInterruptedAudio = [relay, history = g.history.get()](const std::vector<Uuid>& interrupted) {
    AudioSavingService::shared().adoptInterruptedRecordings(
        {interrupted.begin(), interrupted.end()}, [relay, history](std::vector<AdoptedRecording> adopted) {
          std::lock_guard lock(relay->mutex);
          if (!relay->main || adopted.empty()) return;
          relay->main->post([history, adopted = std::move(adopted)] {
            for (const auto& recording : adopted)
              (void)history->updateStatus(recording.recordId, TranscriptionStatus::cancelled, std::nullopt,
                                          recording.seconds, std::nullopt, std::nullopt,
                                          std::string(HistoryStore::kInterruptedReason));
          });
        });
  };
  g.liveRecordingEnds = g.history->records().subscribe([](const TranscriptionRecordList& records) {
    AudioSavingService& archive = AudioSavingService::shared();
    for (const Uuid& id : archive.liveRecordings()) {
      const auto row = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r->id == id; });
      if (row == records.end() || (*row)->status != TranscriptionStatus::inProgress) archive.endLiveRecording(id);
    }
  });
  deps.audioFolders = {AudioSavingService::shared().micDir, AudioSavingService::shared().systemDir};
  deps.startBootstrap = [&g]() -> Task<void> {
    // What a quit or a kill left beside a converted model goes at every
    // start, whichever model then loads.
    g.parakeetDownloads.removeLeftovers();
    co_await g.bootstrap->startBootstrap();
  };
  deps.whisperStepDone = [&g]() -> Task<void> { co_await g.bootstrap->whisperStepDone(); };
  deps.startupDownloadStopped = [&g] { return g.bootstrap->whisperDownloadStopped(); };
  deps.speechModelDownload = [&g]() -> std::optional<double> {
    if (g.whisperDownloads.isDownloading.get()) return g.whisperDownloads.progress.get();
    const ModelPipelineProgress& parakeet = g.parakeetDownloads.pipelineProgress().get();
    if (parakeet.stage == ModelPipelineStage::downloading) return parakeet.fraction();
    return std::nullopt;
  };
  deps.isDownloadingModel = &g.whisperDownloads.isDownloading;
  deps.speechModelDownloadProgress = &g.whisperDownloads.progress;
  deps.parakeetDownloadProgress = &g.parakeetDownloads.progress;
  deps.forgetStandInFailure = [&g] { g.parakeetDownloads.forgetFailure(); };
  deps.contextDetection = g.contextDetection.get();
  deps.workspace = g.workspace.get();
  deps.pasteboard = &g.pasteboard;
  deps.pasteService = g.pasteService.get();
  deps.tracker = g.tracker.get();
  deps.clipboardTurn = &g.clipboardTurn;
  deps.mediaControl = &g.mediaControl;
  deps.sounds = &g.sounds;
  deps.modelDownloader = &g.ownDownloader;
  deps.panels = &g.panels;
  deps.plugins = g.pluginBroadcaster.get();
  deps.languageModel = &g.startupLLM;
  deps.imageCodec = &g.imageCodec;
  g.panels.main = &g.main;
  g.panels.floatingWindowPosition = &g.settings.floatingWindowPosition.published();
  g.panels.transformingUI = g.tracker ? &g.tracker->isShowingTransformingUI : nullptr;
  g.panels.settings = &g.settings;
  g.panels.pasteboard = &g.pasteboard;
  g.appState = std::make_shared<AppState>(deps);
  {
    std::lock_guard lock(relay->mutex);
    relay->app = g.appState;
  }
  // The panel's model shares the application state's lifetime: its weak
  // reference expires with the state.
  g.recorderModel = std::make_unique<AppStateRecorderModel>(*g.appState, &g.mainWindowOnScreen);
  g.panels.recorderModel = std::shared_ptr<FloatingRecorderModel>(g.appState, g.recorderModel.get());
  g.popoverModel =
      std::make_unique<AppStatePopoverModel>(*g.appState, g.bootstrap.get(), &g.parakeetDownloads.pipelineProgress());
  g.panels.popoverModel = std::shared_ptr<MenuBarPopoverModel>(g.appState, g.popoverModel.get());
  AudioSavingService::shared().onSaveFailed = [relay](const std::optional<Uuid>& recordId, const std::string&) {
    if (!recordId) return;
    std::lock_guard lock(relay->mutex);
    if (!relay->main) return;
    relay->main->post([app = relay->app, id = *recordId] {
      if (auto state = app.lock()) state->recordingNotSaved(id);
    });
  };
}

}  // namespace voxlet::wiring
