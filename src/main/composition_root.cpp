#include "main/composition_root.h"

#include <QApplication>
#include <QClipboard>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "app/app_delegate.h"
#include "app/app_state.h"
#include "main/plugin_server_adapter.h"
#include "app/shortcut_manager.h"
#include "audio/audio_saving_service.h"
#include "context/context_detection_service.h"
#include "context/entity_tracker.h"
#include "context/gliner2_service.h"
#include "context/screen_text_reader.h"
#include "context/session_entity_tracker.h"
#include "llm/tokenizer.h"
#include "models/model_layout.h"
#include "platform/ml/name_tagger.h"
#include "core/app_settings.h"
#include "core/contextual_prompt_store.h"
#include "core/history_store.h"
#include "core/transcription_history.h"
#include "models/gliner2_download_service.h"
#include "models/model_bootstrap_service.h"
#include "models/model_download_service.h"
#include "platform/async/serial_queue.h"
#include "platform/linux/audio/pulse_audio_input.h"
#include "platform/linux/desktop/atspi_accessibility.h"
#include "platform/linux/desktop/mpris_media_keys.h"
#include "platform/linux/desktop/pulse_sound_player.h"
#include "platform/linux/desktop/qt_pasteboard.h"
#include "platform/linux/desktop/x11_key_event_monitor.h"
#include "platform/linux/desktop/x11_workspace.h"
#include "platform/linux/desktop/xtest_key_synthesizer.h"
#include "platform/linux/libsecret_store.h"
#include "llm/ggml_language_model_runtime.h"
#include "transcription/engines/silero_voice_activity_detector.h"
#include "platform/linux/net/posix_connection.h"
#include "platform/linux/net/qt_url_session.h"
#include "platform/linux/net/qt_websocket_server.h"
#include "platform/linux/qt_image_codec.h"
#include "platform/linux/qt_main_executor.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "cloud/api_service.h"
#include "cloud/http_client.h"
#include "llm/llm_adapters.h"
#include "llm/llm_queue_manager.h"
#include "llm/llm_service.h"
#include "text/media_control_service.h"
#include "text/paste_service.h"
#include "transcription/post_processor.h"
#include "text/transformation_tracker.h"
#include "transcription/apple_speech_service.h"
#include "transcription/engines/parakeet_engine.h"
#include "transcription/transcription_provider.h"
#include "transcription/transcription_service.h"
#include "ui/chrome_extension_test_sheet.h"
#include "ui/entity_list_sheet.h"
#include "ui/history_sheet.h"
#include "ui/tray_panels.h"
#include "ui/floating_recorder_model.h"
#include "ui/floating_context_window.h"
#include "ui/floating_recorder_window.h"
#include "ui/main_window.h"
#include "ui/settings_window.h"

namespace voxlet {
namespace {

void appLog(LogLevel level, const std::string& message) { log(level, LogCategory::App, message); }

// --- adapters of the real services to the seams their users declare ----------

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

class ProviderSegmentTranscriber final : public SegmentTranscriber {
 public:
  bool shouldUseAPI() override { return TranscriptionProvider::shouldUseAPI(); }
  Task<Result<std::string>> transcribeLocal(std::vector<float> samples) override {
    auto result = co_await TranscriptionProvider::transcribeLocal(std::move(samples));
    co_return result;
  }
  Task<Result<std::string>> transcribeAPI(std::vector<float> samples, double duration) override {
    auto result = co_await TranscriptionProvider::transcribeAPI(std::move(samples), duration);
    co_return result;
  }
  Task<Comparison> transcribeComparison(std::vector<float> samples) override {
    auto [text, seconds] = co_await AppleSpeechService::shared().transcribe(samples);
    co_return Comparison{std::move(text), seconds};
  }
};

class CloudApiAdapter final : public CloudTranscriptionApi {
 public:
  explicit CloudApiAdapter(APIService& api) : api_(api) {}
  Task<Result<std::string>> stt(std::string wav) override { auto result = co_await api_.stt(std::move(wav));
    co_return result; }
  Task<Result<CloudTranscribeResponse>> transcribe(std::string wav, std::string appContext, bool correct) override {
    auto r = co_await api_.transcribe(std::move(wav), std::move(appContext),
                                      correct ? PunctuationCorrection::on : PunctuationCorrection::off);
    if (!r.ok()) co_return r.error();
    co_return CloudTranscribeResponse{r->text, r->rawText};
  }
  Task<Result<std::string>> transform(std::string text, std::string systemPrompt) override {
    auto result = co_await api_.transform(std::move(text), std::move(systemPrompt));
    co_return result;
  }
  Task<Result<std::string>> correct(std::string text, std::string appContext) override {
    auto result = co_await api_.correct(std::move(text), std::move(appContext));
    co_return result;
  }
  std::optional<CloudAPIError> apiErrorOf(const Error& error) const override {
    auto e = voxlet::apiErrorOf(error);
    if (!e) return std::nullopt;
    return CloudAPIError{e->kind == APIError::Kind::httpError ? CloudAPIError::Kind::httpError
                                                              : CloudAPIError::Kind::serverError,
                         e->statusCode, e->message};
  }
  std::optional<std::string> contextHint(std::string_view appContext) const override {
    auto hint = APIService::contextHint(appContext);
    if (!hint) return std::nullopt;
    return std::string(*hint);
  }

 private:
  APIService& api_;
};

class PromptStoreAdapter final : public ContextualPromptSource {
 public:
  explicit PromptStoreAdapter(ContextualPromptStore& store) : store_(store) {}
  std::string prompt(const std::optional<std::string>& bundleId, const std::optional<std::string>& domain) override {
    return store_.prompt(bundleId ? std::optional<std::string_view>(*bundleId) : std::nullopt,
                         domain ? std::optional<std::string_view>(*domain) : std::nullopt);
  }

 private:
  ContextualPromptStore& store_;
};

class RewriterAdapter final : public PasteRewriter {
 public:
  RewriterAdapter(APIService& api, LLMService& llm) : api_(api), llm_(llm) {}
  Task<Result<std::string>> correct(std::string systemPrompt, std::string userText) override {
    auto result = co_await api_.transform(std::move(userText), std::move(systemPrompt));
    co_return result;
  }
  Task<Result<std::string>> transform(std::string text, std::optional<std::string> bundleId,
                                      std::optional<std::string> site) override {
    auto result = co_await TranscriptionProvider::transform(std::move(text), std::move(bundleId), std::move(site));
    co_return result;
  }
  bool isLocalModelLoaded() const override { return llm_.isLoaded.get(); }

 private:
  APIService& api_;
  LLMService& llm_;
};

class StartupLLM final : public StartupLanguageModel {
 public:
  explicit StartupLLM(LLMService& llm) : llm_(llm) {}
  bool isModelDownloaded() const override { return llm_.isModelDownloaded(); }
  Task<void> loadModel() override { return llm_.loadModel(); }

 private:
  LLMService& llm_;
};

class FrontmostAdapter final : public FrontmostContext {
 public:
  explicit FrontmostAdapter(ContextDetectionService& detection) : detection_(detection) {}
  std::pair<std::optional<std::string>, std::optional<std::string>> frontmostBundleIdAndSite() override {
    return detection_.frontmostBundleIdAndSite();
  }

 private:
  ContextDetectionService& detection_;
};

class RecentDictationsAdapter final : public RecentDictations {
 public:
  explicit RecentDictationsAdapter(TranscriptionHistory& history) : history_(history) {}
  void add(const std::string& text) override { history_.add(text); }
  std::optional<std::string> formattedContext() const override { return history_.formattedContext(); }

 private:
  TranscriptionHistory& history_;
};

class BootstrapTranscriptionAdapter final : public BootstrapTranscriptionService {
 public:
  bool isAnyWhisperModelDownloaded() const override { return TranscriptionService::isAnyWhisperModelDownloaded(); }
};

// Reads the model folder for the GLiNER2 service. The tokenizer is the
// folder's tokenizer/tokenizer.json (Unigram); the five model calls need a
// runtime for the folder's weights.
// FIXME: the ggml runtime for the GLiNER2 weights is not built yet, so a
// present folder fails to load with a clear error and extraction stays off.
class GLiNER2FolderLoader final : public GLiNER2ModelLoader {
 public:
  std::string markerFile() const override { return std::string(model_layout::kEntityModelMarker); }
  Result<GLiNER2Models> loadModels(const std::filesystem::path&) override {
    return Error("no runtime for the GLiNER2 model files on this platform yet");
  }
  Result<GLiNER2Encode> loadTokenizer(const std::filesystem::path& directory) override {
    std::shared_ptr<Tokenizer> tokenizer = VOXLET_TRY(Tokenizer::fromFile(directory / "tokenizer" / "tokenizer.json"));
    return GLiNER2Encode([tokenizer](std::string_view text) { return tokenizer->encode(text); });
  }
};

// What the user last selected in any X client (the PRIMARY selection).
std::optional<std::string> primarySelection() {
  const QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard || !clipboard->supportsSelection()) return std::nullopt;
  const QString text = clipboard->text(QClipboard::Selection);
  if (text.isEmpty()) return std::nullopt;
  return text.toStdString();
}

class EntityModelsAdapter final : public BootstrapEntityModels {
 public:
  explicit EntityModelsAdapter(GLiNER2Service& service) : service_(service) {}
  std::filesystem::path modelDirectory() const override { return service_.modelDirectory(); }
  void loadModels() override { service_.loadModels(); }

 private:
  GLiNER2Service& service_;
};

// GLiNER2 entity extraction at threshold 0.5 for the trackers, run on the
// inference queue; nothing while the models are not loaded.
std::function<std::optional<std::map<std::string, std::vector<std::string>>>(const std::string&,
                                                                           const std::vector<std::string>&)>
entityExtractor(GLiNER2Service& service) {
  return [&service](const std::string& text, const std::vector<std::string>& labels)
             -> std::optional<std::map<std::string, std::vector<std::string>>> {
    if (!service.isLoaded()) return std::nullopt;
    return service.runOnInferenceQueue([&] { return service.extractEntities(text, labels, 0.5f); });
  };
}

class WhisperDownloaderAdapter final : public WhisperModelDownloader {
 public:
  explicit WhisperDownloaderAdapter(ModelDownloadService& service) : service_(service) {}
  Task<Status> download(WhisperModel model) override { auto result = co_await service_.download(model);
    co_return result; }

 private:
  ModelDownloadService& service_;
};

class TrackerActions final : public LastPasteActions {
 public:
  explicit TrackerActions(TransformationTracker& tracker) : tracker_(tracker) {}
  Task<void> transform() override { (void)co_await tracker_.transform(); }
  Task<void> performContextCorrection() override { (void)co_await tracker_.performContextCorrection(); }

 private:
  TransformationTracker& tracker_;
};

// The entity sheet's view of the selection entity tracker; without
// accessibility or a workspace there is no tracker and the sheet shows the
// store with an empty activity log.
class SheetEntityTracker final : public EntityTrackerModel {
 public:
  SheetEntityTracker(EntityStore& store, EntityTracker* tracker) : store_(store), tracker_(tracker) {}
  EntityStore& store() override { return store_; }
  const Published<std::vector<EntityActivityEntry>>& activityLog() const override {
    return tracker_ ? tracker_->activityLog() : emptyLog_;
  }
  void clearActivityLog() override {
    if (tracker_) tracker_->clearActivityLog();
  }

 private:
  EntityStore& store_;
  EntityTracker* tracker_;
  Published<std::vector<EntityActivityEntry>> emptyLog_;
};

// The test sheet's view of the plugin server's browser-extension routing.
// FIXME: the server does not route searches to the extension yet; requests
// are refused with a warning, as without an extension, until it does.
class PluginServerExtensionRequests final : public BrowserExtensionRequests {
 public:
  explicit PluginServerExtensionRequests(WebSocketPluginServer& server) : server_(server) {}
  const Published<bool>& isChromeExtensionConnected() const override { return server_.isChromeExtensionConnected; }
  void sendGoogleSearch(const std::string&) override { refuse(); }
  void askChatGPT(const std::string&) override { refuse(); }
  void setOnSearchResult(SearchResultHandler handler) override { handler_ = std::move(handler); }

 private:
  static void refuse() {
    log(LogLevel::WARN, LogCategory::ClaudeCode, "[PluginServer] Search routing to the extension is not available yet");
  }
  WebSocketPluginServer& server_;
  SearchResultHandler handler_;
};

// Where the converted Silero weights ship: beside the installed binary, or in
// the build tree when run from there.
std::filesystem::path bundledSileroModel() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  for (const auto& candidate : {exe.parent_path().parent_path() / "share" / "voxlet" / "models",
                                exe.parent_path().parent_path() / "models", exe.parent_path() / "models"}) {
    const auto file = candidate / SileroVoiceActivityDetector::kModelFileName;
    if (std::filesystem::exists(file, ec)) return file;
  }
  return {};
}

VoiceActivityDetectorFactory sileroFactory(ModelFileFetcher* fetcher) {
  return [fetcher](VadDetectorConfig config) -> Task<Result<std::unique_ptr<VoiceActivityDetector>>> {
    std::error_code ec;
    auto path = SileroVoiceActivityDetector::defaultModelPath();
    if (!std::filesystem::exists(path, ec)) {
      if (auto bundled = bundledSileroModel(); !bundled.empty()) path = bundled;
    }
    auto result = co_await SileroVoiceActivityDetector::create(config, fetcher, path);
    co_return result;
  };
}

int gSignalPipe[2] = {-1, -1};
void onTerminationSignal(int) {
  const char byte = 1;
  (void)!::write(gSignalPipe[1], &byte, 1);
}

}  // namespace

struct Application::Graph {
  QtMainExecutor main;
  std::unique_ptr<SecretStore> secrets = makeSecretStore();
  UserDefaults& defaults = UserDefaults::standard();
  AppSettings settings{defaults, *secrets};

  // Desktop
  QtPasteboard pasteboard;
  QtImageCodec imageCodec;
  std::unique_ptr<X11Workspace> workspace;
  std::unique_ptr<XTestKeySynthesizer> keys;
  std::unique_ptr<X11KeyEventMonitor> keyMonitor;
  std::unique_ptr<Accessibility> accessibility;
  PulseSoundPlayer sounds;
  MprisMediaKeys mediaKeys;
  MediaControlService mediaControl{mediaKeys};

  // Network and models
  UrlSessionFactory sessions = QtUrlSession::factory();
  UrlSessionFileFetcher fetcher{sessions};
  std::unique_ptr<PosixConnectionFactory> connections;
  std::unique_ptr<HTTPClient> http;
  std::unique_ptr<APIService> api;
  ModelDownloadService whisperDownloads{main, sessions, defaults};
  ModelDownloadService ownWhisperDownloads{main, sessions, defaults};
  WhisperDownloaderAdapter ownDownloader{ownWhisperDownloads};
  GLiNER2DownloadService entityDownloads{main, sessions, defaults};
  SerialQueue utility{"com.voxlet.utility"};
  BootstrapTranscriptionAdapter bootstrapTranscription;
  GgmlLanguageModelRuntime llmRuntime;
  LLMService llm{main, llmRuntime, sessions, defaults};
  LLMQueueManager llmQueue{main, llm};
  LLMRewriteQueueAdapter rewriteQueue{llmQueue};
  LLMLanguageModelAdapter llmModel{llm};
  LLMBootstrapAdapter languageModel{llm};
  StartupLLM startupLLM{llm};
  GLiNER2Service gliner2{std::make_unique<GLiNER2FolderLoader>(), GLiNER2Service::defaultModelDirectory()};
  EntityModelsAdapter entityModels{gliner2};
  // Entities of dictated text for the plugin server's entity requests.
  SessionEntityTracker sessionEntities{[this] { return settings.enableGLiNER2.get(); },
                                       std::make_unique<HeuristicNameTagger>(), entityExtractor(gliner2),
                                       main.clock()};
  std::unique_ptr<ModelBootstrapService> bootstrap;

  // Transcription
  SerialQueue parakeetWorker{"com.voxlet.parakeet-engine"};
  std::unique_ptr<GgmlParakeetEngine> parakeet;
  std::unique_ptr<TranscriptionService> transcription;
  ContextualPromptStore prompts{defaults};
  PromptStoreAdapter promptSource{prompts};
  std::unique_ptr<CloudApiAdapter> cloud;
  ProcessingServices processing;
  ProviderSegmentTranscriber transcriber;
  PostProcessor postProcessor;

  // The road
  PulseAudioInput audioInput;
  std::unique_ptr<AudioRecorder> recorder;
  std::unique_ptr<HistoryStore> history;
  TranscriptionHistory recentDictations{main.clock()};
  RecentDictationsAdapter recentAdapter{recentDictations};
  std::unique_ptr<ContextDetectionService> contextDetection;
  std::unique_ptr<FrontmostAdapter> frontmost;
  std::unique_ptr<RewriterAdapter> rewriter;
  std::unique_ptr<PasteService> pasteService;
  std::unique_ptr<TransformationTracker> tracker;
  std::unique_ptr<TrackerActions> trackerActions;
  std::unique_ptr<AppStateRecorderModel> recorderModel;  // outlives the application state
  std::unique_ptr<AppStatePopoverModel> popoverModel;    // likewise
  TrayPanels panels;
  SharedAppStatePluginApplication pluginApplication;
  std::unique_ptr<WebSocketPluginServer> pluginServer;
  std::unique_ptr<PluginServerBroadcaster> pluginBroadcaster;
  std::shared_ptr<AppState> appState;
  std::unique_ptr<ShortcutManager> shortcutManager;
  QtWindows windows;
  std::unique_ptr<AppDelegate> delegate;
  Updater updater;  // before the main window, whose update command watches it
  // Read by the sheets the main window owns, so they outlive it.
  std::unique_ptr<EntityStore> entityStore;  // opened when the entity sheet first needs it
  std::unique_ptr<ScreenTextReader> screenTextReader;
  std::unique_ptr<EntityTracker> selectionTracker;
  std::unique_ptr<SheetEntityTracker> entityTracker;
  std::unique_ptr<PluginServerExtensionRequests> extensionRequests;
  std::unique_ptr<MainWindow> mainWindow;
  std::unique_ptr<SettingsWindow> settingsWindow;
  std::unique_ptr<QSocketNotifier> signalNotifier;
  bool quitting = false;
};

Application::Application() : graph_(std::make_unique<Graph>()) {
  Graph& g = *graph_;
  setMainExecutor(&g.main);
  AppSettings::setShared(&g.settings);

  if (auto w = X11Workspace::create(g.main); w.ok()) g.workspace = std::move(*w);
  else appLog(LogLevel::ERROR, "Workspace unavailable: " + w.error().message);
  if (auto k = XTestKeySynthesizer::create(); k.ok()) g.keys = std::move(*k);
  else appLog(LogLevel::ERROR, "Synthetic keys unavailable: " + k.error().message);
  if (auto m = X11KeyEventMonitor::create(g.main); m.ok()) g.keyMonitor = std::move(*m);
  else appLog(LogLevel::ERROR, "Key monitoring unavailable: " + m.error().message);
  if (auto a = AtspiAccessibility::create(g.workspace.get()); a.ok()) g.accessibility = std::move(*a);
  else appLog(LogLevel::ERROR, "Accessibility unavailable: " + a.error().message);

  if (auto c = PosixConnectionFactory::create(); c.ok()) {
    g.connections = std::move(*c);
    g.http = std::make_unique<HTTPClient>(*g.connections, g.main);
    g.api = std::make_unique<APIService>(*g.http, g.settings);
    APIService::setShared(g.api.get());
    g.cloud = std::make_unique<CloudApiAdapter>(*g.api);
  } else {
    appLog(LogLevel::ERROR, "TLS unavailable: " + c.error().message);
  }
  ModelDownloadService::setShared(&g.whisperDownloads);
  g.bootstrap = std::make_unique<ModelBootstrapService>(
      g.main, g.utility, g.settings,
      ModelBootstrapService::Services{g.bootstrapTranscription, g.languageModel, g.entityModels, g.whisperDownloads,
                                      g.entityDownloads});
  ModelBootstrapService::setShared(g.bootstrap.get());
  GLiNER2Service::setShared(&g.gliner2);

  g.parakeet = std::make_unique<GgmlParakeetEngine>(g.fetcher, g.parakeetWorker, GgmlParakeetEngine::Options{});
  g.transcription = std::make_unique<TranscriptionService>(TranscriptionService::Dependencies{g.main, g.settings, *g.parakeet});
  LLMService::setShared(&g.llm);
  g.processing = ProcessingServices{g.cloud.get(), &g.rewriteQueue, &g.llmModel, &g.promptSource};
  TranscriptionProvider::setServices(&g.processing);

  g.recorder = std::make_unique<AudioRecorder>(g.audioInput, g.main);
  g.history = std::make_unique<HistoryStore>(g.main);
  if (g.workspace) {
    g.contextDetection = std::make_unique<ContextDetectionService>(*g.workspace);
    g.frontmost = std::make_unique<FrontmostAdapter>(*g.contextDetection);
  }
  if (g.api) g.rewriter = std::make_unique<RewriterAdapter>(*g.api, g.llm);
  if (g.keys && g.workspace) {
    g.pasteService = std::make_unique<PasteService>(g.main, *g.keys, *g.workspace);
    PasteService::setShared(g.pasteService.get());
  }
  if (g.pasteService && g.accessibility && g.rewriter && g.frontmost) {
    g.tracker = std::make_unique<TransformationTracker>(TransformationTracker::Collaborators{
        g.main, g.settings, g.pasteboard, *g.pasteService, *g.keys, *g.accessibility, *g.workspace, g.sounds,
        g.recentAdapter, *g.rewriter, *g.frontmost});
    TransformationTracker::setShared(g.tracker.get());
    g.trackerActions = std::make_unique<TrackerActions>(*g.tracker);
  }

  PluginServerDependencies pluginDeps;
  pluginDeps.main = &g.main;
  pluginDeps.makeListener = QtWebSocketServer::factory(WebSocketPluginServer::kQueueLabel);
  pluginDeps.port = WebSocketPluginServer::kDefaultPort;
  pluginDeps.application = [&g]() { return g.pluginApplication.current(); };
  // FIXME: entity sessions and the entity/extension/Claude Code request
  // handlers join here once they exist; until then segments carry no entity
  // finds and every type the server does not serve follows the unknown-type rule.
  g.pluginServer = std::make_unique<WebSocketPluginServer>(std::move(pluginDeps));
  WebSocketPluginServer::setShared(g.pluginServer.get());
  g.pluginBroadcaster = std::make_unique<PluginServerBroadcaster>(*g.pluginServer);

  AppStateDependencies deps;
  deps.main = &g.main;
  deps.settings = &g.settings;
  deps.audioRecorder = g.recorder.get();
  deps.transcriptionService = g.transcription.get();
  deps.historyStore = g.history.get();
  deps.transcriber = &g.transcriber;
  deps.makeStreamingService = [&g](double silence, double chunk) {
    return std::make_unique<StreamingTranscriptionService>(
        g.main, VADConfiguration{silence}, chunk,
        StreamingServices{sileroFactory(&g.fetcher), &g.transcriber,
                          [&g](const std::string& text) { return g.postProcessor.process(text); },
                          [](std::vector<float> samples, WallTime date, bool meeting) {
                            AudioSavingService::shared().save(std::move(samples), date, meeting);
                          }});
  };
  deps.makeContextStream = [&g] {
    return std::make_unique<ContextStreamService>(g.main, g.pasteboard, g.imageCodec);
  };
  deps.saveRecording = [](std::vector<float> samples) { AudioSavingService::shared().save(std::move(samples)); };
  deps.startBootstrap = [&g]() -> Task<void> { co_await g.bootstrap->startBootstrap(); };
  deps.contextDetection = g.contextDetection.get();
  deps.workspace = g.workspace.get();
  deps.pasteboard = &g.pasteboard;
  deps.pasteService = g.pasteService.get();
  deps.tracker = g.tracker.get();
  deps.mediaControl = &g.mediaControl;
  deps.sounds = &g.sounds;
  deps.modelDownloader = &g.ownDownloader;
  deps.panels = &g.panels;
  deps.plugins = g.pluginBroadcaster.get();
  deps.languageModel = &g.startupLLM;
  g.panels.main = &g.main;
  g.panels.floatingWindowPosition = &g.settings.floatingWindowPosition.published();
  g.panels.transformingUI = g.tracker ? &g.tracker->isShowingTransformingUI : nullptr;
  g.panels.settings = &g.settings;
  g.panels.pasteboard = &g.pasteboard;
  g.appState = std::make_shared<AppState>(deps);
  // The panel's model shares the application state's lifetime: its weak
  // reference expires with the state.
  g.recorderModel = std::make_unique<AppStateRecorderModel>(*g.appState);
  g.panels.recorderModel = std::shared_ptr<FloatingRecorderModel>(g.appState, g.recorderModel.get());
  g.popoverModel = std::make_unique<AppStatePopoverModel>(*g.appState);
  g.panels.popoverModel = std::shared_ptr<MenuBarPopoverModel>(g.appState, g.popoverModel.get());

  struct NoActions final : LastPasteActions {
    Task<void> transform() override { co_return; }
    Task<void> performContextCorrection() override { co_return; }
  };
  static NoActions noActions;
  LastPasteActions& actions = g.trackerActions ? static_cast<LastPasteActions&>(*g.trackerActions) : noActions;
  struct NoKeys final : KeyEventMonitor {
    std::optional<Token> addMonitor(Scope, Mask, Handler) override { return std::nullopt; }
    void removeMonitor(Token) override {}
  };
  static NoKeys noKeys;
  KeyEventMonitor& monitor = g.keyMonitor ? static_cast<KeyEventMonitor&>(*g.keyMonitor) : noKeys;
  g.shortcutManager = std::make_unique<ShortcutManager>(g.main, monitor, actions);

  g.delegate = std::make_unique<AppDelegate>(
      g.main, g.windows,
      AppDelegateServices{
          [&g] { g.pluginServer->start(); }, [&g] { g.pluginServer->stop(); },
          [&g] { g.whisperDownloads.closeChunkHandles(); },
          [&g]() -> std::shared_ptr<ApplicationStateHandle> { return g.appState; },
          [&g, &monitor, &actions] { return std::make_unique<ShortcutManager>(g.main, monitor, actions); }});

  g.mainWindow = std::make_unique<MainWindow>(*g.appState, g.shortcutManager->isRegistered);
  g.windows.window = g.mainWindow.get();
  g.windows.panels = &g.panels;
  g.mainWindow->onShown = [&g] { g.delegate->mainWindowStartTask(g.appState, *g.shortcutManager); };
  g.mainWindow->onClose = [&g] { g.delegate->mainWindowWillClose(); };
  g.panels.openMainWindow = [] {
    if (auto* delegate = AppDelegate::shared()) delegate->showMainWindow();
  };
  g.panels.quit = [this] {
    if (graph_->quitting) return;
    graph_->quitting = true;
    graph_->delegate->applicationShouldTerminate();
  };
  g.mainWindow->onQuit = g.panels.quit;
  g.mainWindow->bindUpdateCommand(g.updater.canCheckForUpdates, [&g] { g.updater.checkForUpdates(); });
  g.mainWindow->onSettings = [&g] {
    if (!g.settingsWindow) g.settingsWindow = std::make_unique<SettingsWindow>(g.settings);
    g.settingsWindow->show();
    g.settingsWindow->raise();
    g.settingsWindow->activateWindow();
  };
  g.panels.openSettings = g.mainWindow->onSettings;
  g.mainWindow->onShowHistory = [&g] {
    showHistorySheet(g.mainWindow.get(), *g.history, g.pasteboard, g.main.clock());
  };
  g.mainWindow->onShowEntities = [&g] {
    if (!g.entityStore) {
      g.entityStore = std::make_unique<EntityStore>(g.main, [&g] { return g.gliner2.isLoaded(); });
      if (g.accessibility && g.workspace) {
        g.screenTextReader = std::make_unique<ScreenTextReader>(
            *g.accessibility, [] { return primarySelection(); }, [&g] { return g.settings.enableGLiNER2.get(); },
            entityExtractor(g.gliner2));
        g.selectionTracker = std::make_unique<EntityTracker>(g.main, g.utility, *g.workspace, *g.accessibility,
                                                             *g.screenTextReader, *g.entityStore,
                                                             [&g] { return g.settings.enableGLiNER2.get(); });
      }
      g.entityTracker = std::make_unique<SheetEntityTracker>(*g.entityStore, g.selectionTracker.get());
    }
    showEntityListSheet(g.mainWindow.get(), *g.entityTracker, g.pasteboard, g.main.clock());
  };
  g.extensionRequests = std::make_unique<PluginServerExtensionRequests>(*g.pluginServer);
  g.mainWindow->onShowExtensionTest = [&g] {
    showChromeExtensionTestSheet(g.mainWindow.get(), g.main, *g.extensionRequests);
  };

  // SIGINT and SIGTERM quit through the same postponed sequence as the menu.
  if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    std::signal(SIGINT, onTerminationSignal);
    std::signal(SIGTERM, onTerminationSignal);
    g.signalNotifier = std::make_unique<QSocketNotifier>(gSignalPipe[0], QSocketNotifier::Read);
    QObject::connect(g.signalNotifier.get(), &QSocketNotifier::activated, [this] {
      char buffer[16];
      while (::read(gSignalPipe[0], buffer, sizeof buffer) > 0) {
      }
      graph_->panels.quit();
    });
  }
}

Application::~Application() {
  if (graph_) {
    TranscriptionProvider::setServices(nullptr);
    TransformationTracker::setShared(nullptr);
    PasteService::setShared(nullptr);
    ModelBootstrapService::setShared(nullptr);
    GLiNER2Service::setShared(nullptr);
    LLMService::setShared(nullptr);
    ModelDownloadService::setShared(nullptr);
    if (graph_->api) APIService::setShared(nullptr);
    AppSettings::setShared(nullptr);
  }
  graph_.reset();
  setMainExecutor(nullptr);
}

int Application::run() {
  QApplication::setQuitOnLastWindowClosed(false);
  graph_->delegate->applicationDidFinishLaunching();
  return QApplication::exec();
}

}  // namespace voxlet
