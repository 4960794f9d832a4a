#include "main/composition_root.h"

#include <cstdlib>
#include <fstream>

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QIcon>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPixmap>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QWidget>
#include <QWindow>
#include <QVBoxLayout>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "app/app_delegate.h"
#include "app/app_state.h"
#include "main/plugin_server_adapter.h"
#include "main/remote_batch_transcriber.h"
#include "plugins/plugin_router.h"
#include "main/settings_adapters.h"
#include "app/shortcut_manager.h"
#include "audio/audio_saving_service.h"
#include "context/context_detection_service.h"
#include "context/entity_tracker.h"
#include "context/gliner2_service.h"
#include "context/screen_text_reader.h"
#include "context/session_entity_tracker.h"
#include "models/model_layout.h"
#include "platform/ml/name_tagger.h"
#include "core/app_settings.h"
#include "core/contextual_prompt_store.h"
#include "core/history_store.h"
#include "core/transcription_history.h"
#include "models/gliner2_download_service.h"
#include "neural/gliner2_folder_loader.h"
#include "models/model_bootstrap_service.h"
#include "models/model_download_service.h"
#include "models/speaker_embedding_download_service.h"
#include "streaming/speaker_embedding_service.h"
#include "plugins/claude_code_plugin_bridge.h"
#include "plugins/claude_code_service.h"
#include "plugins/claude_code_web_socket_client.h"
#include "plugins/relay_pairing.h"
#include "platform/async/serial_queue.h"
#include "platform/linux/audio/pulse_audio_input.h"
#include "platform/linux/audio/pulse_system_audio_capture.h"
#include "platform/linux/desktop/atspi_accessibility.h"
#include "platform/linux/desktop/mpris_media_keys.h"
#include "platform/linux/desktop/mutter_remote_desktop_session.h"
#include "platform/linux/desktop/nested_events.h"
#include "platform/process.h"
#include "platform/linux/desktop/portal_remote_desktop_session.h"
#include "platform/linux/desktop/remote_desktop_key_synthesizer.h"
#include "platform/linux/desktop/remote_desktop_pasteboard.h"
#include "platform/linux/desktop/pulse_sound_player.h"
#include "platform/linux/desktop/qt_pasteboard.h"
#include "platform/linux/desktop/x11_key_event_monitor.h"
#include "platform/linux/desktop/atspi_workspace.h"
#include "platform/linux/desktop/evdev_key_event_monitor.h"
#include "platform/linux/desktop/x11_workspace.h"
#include "platform/linux/desktop/xtest_key_synthesizer.h"
#include "platform/linux/wayland/virtual_keyboard_key_synthesizer.h"
#include "platform/linux/wayland/sway_socket.h"
#include "platform/linux/wayland/sway_workspace.h"
#include "platform/linux/wayland/wayland_connection.h"
#include "platform/linux/wayland/wlr_data_control_pasteboard.h"
#include "platform/desktop/desktop_backends.h"
#include "platform/desktop/panel_road.h"
#include "ui/floating/floating_panel_surface.h"
#include "platform/linux/libsecret_store.h"
#include "platform/lazy_secret_store.h"
#include "llm/ggml_language_model_runtime.h"
#include "transcription/engines/silero_voice_activity_detector.h"
#include "platform/linux/net/curl_url_session.h"
#include "platform/linux/net/qt_websocket_client.h"
#include "platform/linux/net/qt_websocket_server.h"
#include "platform/linux/qrencode_qr_code.h"
#include "platform/linux/qt_image_codec.h"
#include "platform/linux/qt_main_executor.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "cloud/api_service.h"
#include "cloud/http_client.h"
#include "llm/llm_thread_count.h"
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
#include "ui/sheets/chrome_extension_test_sheet.h"
#include "ui/sheets/entity_list_sheet.h"
#include "ui/sheets/history_sheet.h"
#include "ui/sheets/plugin_server_extension_requests.h"
#include "ui/theme.h"
#include "ui/menu_bar/tray_panels.h"
#include "ui/claude_code/claude_code_debug_view.h"
#include "ui/claude_code/claude_code_menu.h"
#include "ui/floating/floating_recorder_model.h"
#include "ui/floating/floating_context_window.h"
#include "ui/floating/floating_recorder_window.h"
#include "ui/main_window/main_window.h"
#include "ui/main_window/main_window_app_state.h"
#include "ui/settings/settings_view.h"
#include "ui/settings/vad_debug_view.h"

namespace voxlet {
namespace {

// The user's Documents folder: XDG_DOCUMENTS_DIR from the environment or
// from ~/.config/user-dirs.dirs, else ~/Documents.
std::filesystem::path documentsDirectory() {
  const std::filesystem::path home = paths::homeDirectory();
  if (const char* env = std::getenv("XDG_DOCUMENTS_DIR"); env && *env == '/') return env;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::ifstream dirs((config && *config == '/' ? std::filesystem::path(config) : home / ".config") / "user-dirs.dirs");
  for (std::string line; std::getline(dirs, line);) {
    const std::string key = "XDG_DOCUMENTS_DIR=\"";
    if (!line.starts_with(key) || line.size() < key.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(key.size(), line.size() - key.size() - 1);
    if (value.starts_with("$HOME/")) return home / value.substr(6);
    if (value.starts_with("/")) return value;
  }
  return home / "Documents";
}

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
  Task<Result<std::string>> transcribeLocalSpeculatively(std::vector<float> samples, CancellationToken cancel) override {
    auto running = TranscriptionProvider::transcribeLocal(
        std::move(samples), TranscriptionRunOptions{std::move(cancel), TranscriptionRunOptions::Logging::silent, true});
    auto result = co_await std::move(running);
    co_return result;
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
    try {
      return service.runOnInferenceQueue([&] { return service.extractEntities(text, labels, 0.5f); });
    } catch (const std::exception& error) {
      log(LogLevel::ERROR, LogCategory::App, std::string("[GLiNER2] Entity extraction failed: ") + error.what());
      return std::nullopt;
    }
  };
}

// The speaker model of meeting mode: the shared embedding service and its download.
class SpeakerModelAdapter final : public MeetingSpeakerModel {
 public:
  explicit SpeakerModelAdapter(SpeakerEmbeddingDownloadService& downloads) : downloads_(downloads) {}
  bool isInstalled() const override { return model_layout::isSpeakerEmbeddingModelPresent(); }
  Task<Status> downloadIfNeeded() override {
    auto awaited = co_await downloads_.downloadIfNeeded();
    co_return awaited;
  }
  void loadModel() override { SpeakerEmbeddingService::shared().loadModel(); }
  void unloadModel() override { SpeakerEmbeddingService::shared().unloadModel(); }

 private:
  SpeakerEmbeddingDownloadService& downloads_;
};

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
  SheetEntityTracker(EntityStore& store, EntityTracker* tracker, Setting<bool>& extraction)
      : store_(store), tracker_(tracker), extraction_(extraction) {}
  EntityStore& store() override { return store_; }
  Setting<bool>* extractionSwitch() override { return &extraction_; }
  const Published<std::vector<EntityActivityEntry>>& activityLog() const override {
    return tracker_ ? tracker_->activityLog() : emptyLog_;
  }
  void clearActivityLog() override {
    if (tracker_) tracker_->clearActivityLog();
  }

 private:
  EntityStore& store_;
  EntityTracker* tracker_;
  Setting<bool>& extraction_;
  Published<std::vector<EntityActivityEntry>> emptyLog_;
};

// The plugin server's entity requests, answered by the GLiNER2 service.
class GLiNER2PluginModels final : public PluginEntityModels {
 public:
  explicit GLiNER2PluginModels(GLiNER2Service& service) : service_(service) {}
  bool isLoaded() const override { return service_.isLoaded(); }
  Executor* inferenceQueue() override { return service_.isLoaded() ? &service_.inferenceQueue() : nullptr; }
  LabelledTexts extractEntities(const std::string& text, const std::vector<std::string>& labels,
                                float threshold) override {
    return service_.extractEntities(text, labels, threshold);
  }
  std::optional<Classification> classify(const std::string& text, const std::vector<std::string>& labels,
                                         const std::string& task) override {
    auto result = service_.classify(text, labels, task);
    if (!result) return std::nullopt;
    return Classification{result->label, result->confidence};
  }
  Relations extractRelations(const std::string& text, const std::vector<std::string>& labels,
                             float threshold) override {
    return service_.extractRelations(text, labels, threshold);
  }
  Structured extractStructured(const std::string& text, const Schema& schema, float threshold) override {
    return service_.extractStructured(text, schema, threshold);
  }

 private:
  GLiNER2Service& service_;
};

// The recent entities the plugin server reports, from the session tracker.
class SessionRecentEntities final : public PluginRecentEntities {
 public:
  explicit SessionRecentEntities(SessionEntityTracker& tracker) : tracker_(tracker) {}
  std::vector<PluginRecentEntity> recentEntities() override {
    std::lock_guard held(tracker_.lock);
    std::vector<PluginRecentEntity> out;
    out.reserve(tracker_.recentEntities.size());
    for (const auto& entity : tracker_.recentEntities) out.push_back({entity.name, entity.label, entity.lastSeen});
    return out;
  }

 private:
  SessionEntityTracker& tracker_;
};

// The entity steps of the plugin server's segment broadcasts, on the session tracker.
class SessionEntityAdapter final : public PluginEntitySessions {
 public:
  explicit SessionEntityAdapter(SessionEntityTracker& tracker) : tracker_(tracker) {}
  void openSession(const std::string& recordingId) override { tracker_.openSession(recordingId); }
  Extraction processText(const std::string& text, const std::optional<std::string>& sessionId) override {
    auto [entities, names] = tracker_.processText(text, sessionId);
    return {std::move(entities), std::move(names)};
  }
  LabelledNames sessionEntities(const std::optional<std::string>& recordingId) override {
    return tracker_.sessionEntities(recordingId);
  }
  void removeSession(const std::string& recordingId) override { tracker_.removeSession(recordingId); }

 private:
  SessionEntityTracker& tracker_;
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

std::unique_ptr<WaylandConnection> connectWayland(const SessionEnvironment& session) {
  if (detectSession(session) != SessionKind::wayland) return nullptr;
  auto connection = WaylandConnection::connect();
  if (connection.ok()) return std::move(*connection);
  appLog(LogLevel::WARN, "Wayland: " + connection.error().message);
  return nullptr;
}

std::unique_ptr<WlrDataControlPasteboard> makeDataControlPasteboard(WaylandConnection* wayland,
                                                                    DesktopBackends& backends) {
  if (!wayland || backends.clipboard != ClipboardRoad::wlrDataControl) return nullptr;
  auto pasteboard = WlrDataControlPasteboard::create(*wayland);
  if (pasteboard.ok()) return std::move(*pasteboard);
  appLog(LogLevel::ERROR, "Clipboard unavailable: " + pasteboard.error().message);
  backends.clipboard = ClipboardRoad::toolkitUnconfirmed;
  return nullptr;
}

// sway's IPC socket where SWAYSOCK is missing, found as swaymsg finds it.
SessionEnvironment& withSwaySocket(SessionEnvironment& session, const WaylandConnection* wayland) {
  if (!wayland || !session.swaySocket.empty()) return session;
  SwaySocketSearch search;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) search.runtimeDir = runtime;
  search.waylandDisplay = session.waylandDisplay;
  search.compositorPid = wayland->compositorPid();
  search.compositorUid = wayland->compositorUid();
  search.ownUid = ::getuid();
  search.askSway = [] {
    auto answer = Process::run({"sway", "--get-socketpath"});
    return answer.ok() && answer->exitCode == 0 ? answer->standardOutput : std::string();
  };
  if (auto found = findSwaySocket(search)) {
    appLog(LogLevel::INFO, "sway IPC socket without SWAYSOCK: " + found->path + " (" + found->source + ")");
    session.swaySocket = found->path;
  }
  return session;
}

// The remote desktops are asked for only where the wlroots protocols are
// missing: they win, and need no session the desktop shows to the user. The
// portal (which may have to start first) only where GNOME's own is missing.
RemoteDesktopOffer remoteDesktopOffer(const SessionEnvironment& session, const WaylandConnection* wayland) {
  if (detectSession(session) != SessionKind::wayland) return {};
  const WaylandProtocols protocols = wayland ? wayland->protocols() : WaylandProtocols{};
  if (protocols.seat && protocols.dataControl && protocols.virtualKeyboard) return {};
  RemoteDesktopOffer offer;
  offer.mutter = MutterRemoteDesktopSession::offered();
  if (!offer.mutter && !(protocols.seat && protocols.virtualKeyboard)) offer.portal = PortalRemoteDesktopSession::offered();
  return offer;
}

std::unique_ptr<MutterRemoteDesktopSession> startRemoteDesktop(DesktopBackends& backends) {
  if (backends.clipboard != ClipboardRoad::remoteDesktop && backends.pasteKeys != PasteKeysRoad::remoteDesktop)
    return nullptr;
  auto session = MutterRemoteDesktopSession::start();
  if (session.ok()) return std::move(*session);
  appLog(LogLevel::ERROR, "GNOME remote desktop unavailable: " + session.error().message);
  if (backends.clipboard == ClipboardRoad::remoteDesktop) backends.clipboard = ClipboardRoad::toolkitUnconfirmed;
  if (backends.pasteKeys == PasteKeysRoad::remoteDesktop) backends.pasteKeys = PasteKeysRoad::none;
  return nullptr;
}

std::unique_ptr<RemoteDesktopPasteboard> makeRemoteDesktopPasteboard(MutterRemoteDesktopSession* session,
                                                                     const DesktopBackends& backends) {
  if (!session || backends.clipboard != ClipboardRoad::remoteDesktop) return nullptr;
  return std::make_unique<RemoteDesktopPasteboard>(*session);
}

// On a compositor that focuses every new window (sway), showing one of our
// panels takes the keyboard from the application being dictated into: the
// keys give it back first, or they would land in the panel.
class FocusReturningKeys final : public KeySynthesizer {
 public:
  FocusReturningKeys(std::unique_ptr<KeySynthesizer> keys, SwayWorkspace& workspace)
      : keys_(std::move(keys)), workspace_(workspace) {}
  void press(SyntheticKey key, int count, std::chrono::microseconds pauseAfterEach) override {
    workspace_.returnFocusFromOwnWindows();
    keys_->press(key, count, pauseAfterEach);
  }
  void pressPasteChord(PasteChord chord) override {
    workspace_.returnFocusFromOwnWindows();
    keys_->pressPasteChord(chord);
  }

 private:
  std::unique_ptr<KeySynthesizer> keys_;
  SwayWorkspace& workspace_;
};

// GNOME focuses every window it maps, our floating panels included, and
// offers no way to give the focus to another application's window: a panel
// of ours that holds the keyboard is hidden before the keys, and GNOME hands
// the focus back to the window the user was in.
class PanelYieldingKeys final : public KeySynthesizer {
 public:
  static constexpr std::chrono::milliseconds kFocusReturn{500};

  explicit PanelYieldingKeys(std::unique_ptr<KeySynthesizer> keys) : keys_(std::move(keys)) {}
  void press(SyntheticKey key, int count, std::chrono::microseconds pauseAfterEach) override {
    yieldFocus();
    keys_->press(key, count, pauseAfterEach);
  }
  void pressPasteChord(PasteChord chord) override {
    yieldFocus();
    keys_->pressPasteChord(chord);
  }

 private:
  static void yieldFocus() {
    QWidget* focused = QApplication::activeWindow();
    if (!focused || focused->windowType() != Qt::Tool) return;  // nothing of ours, or the main window
    focused->hide();
    if (!runEventsUntil([] { return QGuiApplication::focusWindow() == nullptr; }, kFocusReturn))
      appLog(LogLevel::WARN, "A Voxlet panel kept the keyboard focus; the keys may land in it");
  }

  std::unique_ptr<KeySynthesizer> keys_;
};

// Which window of ours holds the keyboard right before a paste, if any: a
// panel is hidden first (the compositor then gives the focus back), any
// other window of ours would take the paste itself.
std::optional<std::string> ownWindowWithKeyboard() {
  QWindow* focused = QGuiApplication::focusWindow();
  if (focused && focused->flags().testFlag(Qt::WindowDoesNotAcceptFocus)) {
    focused->hide();
    runEventsUntil([] { return QGuiApplication::focusWindow() == nullptr; }, PanelYieldingKeys::kFocusReturn);
    focused = QGuiApplication::focusWindow();
  }
  if (!focused) return std::nullopt;
  return "the keyboard focus is on Voxlet's window \"" + focused->title().toStdString() + "\"";
}

}  // namespace

struct Application::Graph {
  QtMainExecutor main;
  std::unique_ptr<SecretStore> secrets = std::make_unique<LazySecretStore>(makeSecretStore);
  UserDefaults& defaults = UserDefaults::standard();
  AppSettings settings{defaults, *secrets};

  // Desktop: each facility's road is chosen once, from the session.
  SessionEnvironment session = SessionEnvironment::fromProcess();
  std::unique_ptr<WaylandConnection> wayland = connectWayland(session);
  DesktopBackends backends = chooseDesktopBackends(withSwaySocket(session, wayland.get()),
                                                   wayland ? wayland->protocols() : WaylandProtocols{},
                                                   remoteDesktopOffer(session, wayland.get()));
  QtPasteboard toolkitPasteboard;
  std::unique_ptr<WlrDataControlPasteboard> dataControlPasteboard = makeDataControlPasteboard(wayland.get(), backends);
  // GNOME: one remote-desktop session for the clipboard and the paste keys.
  std::unique_ptr<MutterRemoteDesktopSession> remoteDesktop = startRemoteDesktop(backends);
  std::unique_ptr<RemoteDesktopPasteboard> remoteDesktopPasteboard =
      makeRemoteDesktopPasteboard(remoteDesktop.get(), backends);
  Pasteboard& pasteboard = dataControlPasteboard     ? static_cast<Pasteboard&>(*dataControlPasteboard)
                           : remoteDesktopPasteboard ? static_cast<Pasteboard&>(*remoteDesktopPasteboard)
                                                     : toolkitPasteboard;
  QtImageCodec imageCodec;
  std::unique_ptr<Workspace> workspace;
  SwayWorkspace* swayWorkspace = nullptr;  // the workspace, on sway
  VirtualKeyboardKeySynthesizer* virtualKeys = nullptr;  // the keys, on wlroots
  RemoteDesktopKeySynthesizer* remoteKeys = nullptr;     // the keys, on GNOME or through the portal
  std::unique_ptr<PortalRemoteDesktopSession> portalSession;  // before the keys that use it
  std::unique_ptr<KeySynthesizer> keys;
  std::unique_ptr<KeyEventMonitor> keyMonitor;
  std::unique_ptr<Accessibility> accessibility;
  // Our own sounds are left out of the system audio while they play.
  OwnSoundActivity ownSounds;
  PulseSoundPlayer sounds{std::nullopt, &ownSounds};
  MprisMediaKeys mediaKeys;
  MediaControlService mediaControl{mediaKeys};

  // Network and models
  UrlSessionFactory sessions = CurlUrlSession::factory();
  UrlSessionFileFetcher fetcher{sessions};
  HTTPClient http{sessions, main};
  std::unique_ptr<APIService> api;
  // One Whisper downloader per process: the bootstrap, the settings page and
  // the application state share it, so no two write the same chunk files.
  ModelDownloadService whisperDownloads{main, sessions, defaults};
  WhisperDownloaderAdapter ownDownloader{whisperDownloads};
  GLiNER2DownloadService entityDownloads{main, sessions, defaults};
  SpeakerEmbeddingDownloadService speakerDownloads{main, sessions, defaults};
  SpeakerModelAdapter speakerModel{speakerDownloads};
  SerialQueue utility{"com.voxlet.utility"};
  BootstrapTranscriptionAdapter bootstrapTranscription;
  GgmlLanguageModelRuntime llmRuntime{languageModelThreadsSetting(defaults)};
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
  GLiNER2PluginModels pluginEntityModels{gliner2};
  // The speaker network of meeting mode, off the main thread (seconds per check).
  SerialQueue speakerEmbeddings{"com.voxlet.speaker.embedding"};
  SerialQueue entitySteps{"com.voxlet.plugin.entities"};  // name tagging and extraction off the main thread
  SessionEntityAdapter pluginEntitySessions{sessionEntities};
  SessionRecentEntities pluginRecentEntities{sessionEntities};
  std::unique_ptr<ModelBootstrapService> bootstrap;

  // Transcription
  SerialQueue parakeetWorker{"com.voxlet.parakeet-engine"};
  ParakeetDownloadService parakeetDownloads{main, sessions, defaults};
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
  PulseSystemAudioCapture systemAudioCapture{&ownSounds};  // outlives the application state's service
  std::unique_ptr<HistoryStore> history;
  TranscriptionHistory recentDictations{main.clock()};
  RecentDictationsAdapter recentAdapter{recentDictations};
  std::unique_ptr<ContextDetectionService> contextDetection;
  std::unique_ptr<FrontmostAdapter> frontmost;
  std::unique_ptr<RewriterAdapter> rewriter;
  std::unique_ptr<PasteService> pasteService;
  std::unique_ptr<TransformationTracker> tracker;
  std::unique_ptr<TrackerActions> trackerActions;
  // Accessibility calls of the tracker: an application that stops answering
  // holds this queue, never the GUI thread. Drains before the tracker goes.
  SerialQueue accessibilityQueue{"com.voxlet.accessibility"};
  std::unique_ptr<AppStateRecorderModel> recorderModel;  // outlives the application state
  std::unique_ptr<AppStatePopoverModel> popoverModel;    // likewise
  TrayPanels panels;
  SharedAppStatePluginApplication pluginApplication;
  std::unique_ptr<WebSocketPluginServer> pluginServer;
  std::unique_ptr<PluginServerBroadcaster> pluginBroadcaster;
  ProviderRemoteBatchTranscriber remoteTranscriber;
  std::unique_ptr<RemoteTranscriptionService> remoteSessions;  // outlives the relay that feeds it
  // Claude Code and the relay
  ClaudeCodeService claudeCode;
  std::unique_ptr<PluginServerRelayForwarder> relayForwarder;
  std::unique_ptr<ClaudeCodeWebSocketClient> relay;
  std::unique_ptr<ClaudeCodePluginBridge> claudeCodeBridge;
  QrencodeQrCodeGenerator qrCodes;
  std::unique_ptr<ClaudeCodeMenuBarController> claudeCodeMenu;
  std::unique_ptr<PluginRouter> pluginRouter;  // holds the bridge
  std::shared_ptr<AppState> appState;
  std::unique_ptr<ShortcutManager> shortcutManager;
  QtWindows windows;
  std::unique_ptr<AppDelegate> delegate;
  Updater updater;  // before the main window, whose update command watches it
  // Read by the sheets the main window owns, so they outlive it.
  std::unique_ptr<EntityStore> entityStore;  // opened when the entity sheet or extraction first needs it
  std::unique_ptr<ScreenTextReader> screenTextReader;
  std::unique_ptr<EntityTracker> selectionTracker;
  std::unique_ptr<SheetEntityTracker> entityTracker;
  Subscription entityExtractionSwitch;
  // Opens the entity store and, where selections can be watched, the tracker
  // that watches them while entity extraction is on.
  void openEntityTracking() {
    if (entityStore) return;
    entityStore = std::make_unique<EntityStore>(main, [this] { return gliner2.isLoaded(); });
    if (accessibility && workspace) {
      screenTextReader = std::make_unique<ScreenTextReader>(
          *accessibility, [] { return primarySelection(); }, [this] { return settings.enableGLiNER2.get(); },
          entityExtractor(gliner2));
      selectionTracker = std::make_unique<EntityTracker>(main, utility, *workspace, *accessibility, *screenTextReader,
                                                         *entityStore, [this] { return settings.enableGLiNER2.get(); });
      selectionTracker->followSwitch(settings.enableGLiNER2.published());
    }
    entityTracker = std::make_unique<SheetEntityTracker>(*entityStore, selectionTracker.get(), settings.enableGLiNER2);
  }
  std::unique_ptr<PluginServerExtensionRequests> extensionRequests;
  std::unique_ptr<AppStateWindowModel> windowModel;
  Published<size_t> claudeAgentCount;  // the header's badge
  Subscription claudeAgentCountFeed;
  std::unique_ptr<AppStateVADDebugSource> vadDebugSource;
  std::unique_ptr<MainWindow> mainWindow;
  Subscription cloudRoadWatch;  // after the window: ends before it
  // The settings window's seams; the page itself is built anew for each presentation.
  std::unique_ptr<SettingsTranscriptionModels> settingsModels;
  SettingsLanguageModel settingsLanguageModel{llm};
  SettingsCloudAddress settingsAddress{defaults};
  LinuxDesktopPermissions desktopPermissions;
  // The settings page's calls that may block (sound server, session bus,
  // secret store); declared after what it calls so it drains first.
  DesktopPermissionSnapshot lastPermissions;
  SerialQueue settingsWorker{"com.voxlet.settings"};
  std::unique_ptr<SettingsView> settingsWindow;
  std::unique_ptr<QSocketNotifier> signalNotifier;
  bool quitting = false;
};

Application::Application() : graph_(std::make_unique<Graph>()) {
  Graph& g = *graph_;
  setMainExecutor(&g.main);
  AppSettings::setShared(&g.settings);
  // A slider drag or typing in a prompt is one write once it settles, done
  // off the GUI thread; quitting writes what is still pending.
  g.defaults.coalesceWrites(g.main, g.utility);

  if (g.backends.frontmost == FrontmostRoad::swayIpc) {
    if (auto w = SwayWorkspace::create(g.session.swaySocket); w.ok()) {
      g.swayWorkspace = w->get();
      g.workspace = std::move(*w);
    } else {
      appLog(LogLevel::ERROR, "Workspace unavailable: " + w.error().message);
      g.backends.frontmost = FrontmostRoad::atspi;
    }
  }
  if (g.backends.frontmost == FrontmostRoad::atspi) {
    if (auto w = AtspiWorkspace::create(); w.ok()) g.workspace = std::move(*w);
    else {
      appLog(LogLevel::ERROR, "Workspace unavailable: " + w.error().message);
      g.backends.frontmost = FrontmostRoad::none;
    }
  }
  if (!g.workspace) {
    if (auto w = X11Workspace::create(g.main); w.ok()) g.workspace = std::move(*w);
    else appLog(LogLevel::ERROR, "Workspace unavailable: " + w.error().message);
  }
  if (g.backends.pasteKeys == PasteKeysRoad::virtualKeyboard) {
    if (auto k = VirtualKeyboardKeySynthesizer::create(*g.wayland); k.ok()) {
      g.virtualKeys = k->get();
      if (g.swayWorkspace) g.keys = std::make_unique<FocusReturningKeys>(std::move(*k), *g.swayWorkspace);
      else g.keys = std::move(*k);
    } else {
      appLog(LogLevel::ERROR, "Synthetic keys unavailable: " + k.error().message);
      g.backends.pasteKeys = PasteKeysRoad::none;
    }
  } else if (g.backends.pasteKeys == PasteKeysRoad::remoteDesktop && g.remoteDesktop) {
    auto keys = std::make_unique<RemoteDesktopKeySynthesizer>(*g.remoteDesktop);
    g.remoteKeys = keys.get();
    g.keys = std::make_unique<PanelYieldingKeys>(std::move(keys));
  } else if (g.backends.pasteKeys == PasteKeysRoad::remoteDesktopPortal) {
    // The portal's dialog may be up for a while: the keys exist at once and
    // work once the user allowed them.
    g.portalSession = PortalRemoteDesktopSession::begin(g.defaults);
    auto keys = std::make_unique<RemoteDesktopKeySynthesizer>(*g.portalSession);
    g.remoteKeys = keys.get();
    g.keys = std::make_unique<PanelYieldingKeys>(std::move(keys));
  } else if (g.backends.pasteKeys == PasteKeysRoad::xtest) {
    if (auto k = XTestKeySynthesizer::create(); k.ok()) g.keys = std::move(*k);
    else appLog(LogLevel::ERROR, "Synthetic keys unavailable: " + k.error().message);
  }
  if (g.backends.session == SessionKind::wayland) {
    // Where the user may read the input devices, the taps need no binding.
    if (auto m = EvdevKeyEventMonitor::create({}); m.ok()) {
      // Our keys hand the keyboard back with the modifiers the user holds.
      if (g.virtualKeys) g.virtualKeys->setHeldModifiers([monitor = m->get()] { return monitor->heldModifierFlags(); });
      if (g.remoteKeys) g.remoteKeys->setHeldModifiers([monitor = m->get()] { return monitor->heldModifierFlags(); });
      g.keyMonitor = std::move(*m);
      g.backends.keyTaps = KeyTapsRoad::evdev;
    } else {
      appLog(LogLevel::INFO, "Input devices: " + m.error().message);
    }
  }
  if (!g.keyMonitor) {
    if (auto m = X11KeyEventMonitor::create(g.main); m.ok()) g.keyMonitor = std::move(*m);
    else appLog(LogLevel::ERROR, "Key monitoring unavailable: " + m.error().message);
  }
  logDesktopBackends(g.backends);
  const PanelRoad panelRoad = choosePanelRoad(g.backends.session, g.wayland && g.wayland->layerShell());
  FloatingPanelSurface::setRoad(panelRoad, g.wayland.get());
  appLog(LogLevel::INFO, describePanelRoad(panelRoad));
  g.desktopPermissions.roads = facilityRoads(g.backends);
  if (auto a = AtspiAccessibility::create(g.workspace.get()); a.ok()) g.accessibility = std::move(*a);
  else appLog(LogLevel::ERROR, "Accessibility unavailable: " + a.error().message);

  g.api = std::make_unique<APIService>(g.http, g.settings);
  APIService::setShared(g.api.get());
  g.cloud = std::make_unique<CloudApiAdapter>(*g.api);
  ModelDownloadService::setShared(&g.whisperDownloads);
  g.bootstrap = std::make_unique<ModelBootstrapService>(
      g.main, g.utility, g.settings,
      ModelBootstrapService::Services{g.bootstrapTranscription, g.languageModel, g.entityModels, g.whisperDownloads,
                                      g.entityDownloads});
  ModelBootstrapService::setShared(g.bootstrap.get());
  GLiNER2Service::setShared(&g.gliner2);

  g.parakeet = std::make_unique<GgmlParakeetEngine>(&g.parakeetDownloads, g.parakeetWorker, GgmlParakeetEngine::Options{});
  g.transcription = std::make_unique<TranscriptionService>(TranscriptionService::Dependencies{g.main, g.settings, *g.parakeet});
  LLMService::setShared(&g.llm);
  g.processing = ProcessingServices{g.cloud.get(), &g.rewriteQueue, &g.llmModel, &g.promptSource};
  TranscriptionProvider::setServices(&g.processing);

  g.audioInput.setPreferredSource([&g] { return g.settings.audioInputDevice.get(); });
  g.recorder = std::make_unique<AudioRecorder>(g.audioInput, g.main);
  SpeakerEmbeddingDownloadService::setShared(&g.speakerDownloads);
  g.history = std::make_unique<HistoryStore>(g.main);
  if (g.workspace) {
    g.contextDetection = std::make_unique<ContextDetectionService>(*g.workspace);
    g.frontmost = std::make_unique<FrontmostAdapter>(*g.contextDetection);
  }
  if (g.api) g.rewriter = std::make_unique<RewriterAdapter>(*g.api, g.llm);
  if (g.keys && g.workspace) {
    g.pasteService = std::make_unique<PasteService>(g.main, *g.keys, *g.workspace);
    PasteService::setShared(g.pasteService.get());
    g.pasteService->setFocusCheck([&g]() -> std::optional<std::string> {
      g.panels.unmapBeforePaste();
      if (g.swayWorkspace) g.swayWorkspace->returnFocusFromOwnWindows();
      return ownWindowWithKeyboard();
    });
  }
  if (g.pasteService && g.accessibility && g.rewriter && g.frontmost) {
    g.tracker = std::make_unique<TransformationTracker>(TransformationTracker::Collaborators{
        g.main, g.settings, g.pasteboard, *g.pasteService, *g.keys, *g.accessibility, *g.workspace, g.sounds,
        g.recentAdapter, *g.rewriter, *g.frontmost, &g.accessibilityQueue});
    TransformationTracker::setShared(g.tracker.get());
    g.trackerActions = std::make_unique<TrackerActions>(*g.tracker);
  }

  PluginServerDependencies pluginDeps;
  pluginDeps.main = &g.main;
  pluginDeps.makeListener = QtWebSocketServer::factory(WebSocketPluginServer::kQueueLabel);
  pluginDeps.port = WebSocketPluginServer::kDefaultPort;
  pluginDeps.application = [&g]() { return g.pluginApplication.current(); };
  pluginDeps.entitySessions = &g.pluginEntitySessions;
  pluginDeps.entityExecutor = &g.entitySteps;
  g.pluginServer = std::make_unique<WebSocketPluginServer>(std::move(pluginDeps));
  WebSocketPluginServer::setShared(g.pluginServer.get());

  RemoteTranscriptionDependencies remoteDeps;
  remoteDeps.main = &g.main;
  remoteDeps.transcriber = &g.remoteTranscriber;
  remoteDeps.chunkSeconds = [&g] { return static_cast<double>(rawValue(g.settings.chunkDurationThreshold.get())); };
  remoteDeps.pasteboard = &g.pasteboard;
  remoteDeps.documentsDirectory = documentsDirectory();
  g.remoteSessions = std::make_unique<RemoteTranscriptionService>(std::move(remoteDeps));
  RemoteTranscriptionService::setShared(g.remoteSessions.get());
  g.pluginBroadcaster = std::make_unique<PluginServerBroadcaster>(*g.pluginServer);

  ClaudeCodeService::setShared(&g.claudeCode);
  g.relayForwarder = std::make_unique<PluginServerRelayForwarder>(*g.pluginServer);
  RelayClientDependencies relayDeps;
  relayDeps.main = &g.main;
  relayDeps.makeSocket = QtWebSocketClient::factory();
  relayDeps.service = &g.claudeCode;
  relayDeps.forwarder = g.relayForwarder.get();
  relayDeps.remoteSessions = g.remoteSessions.get();
  g.relay = std::make_unique<ClaudeCodeWebSocketClient>(std::move(relayDeps));
  ClaudeCodeWebSocketClient::setShared(g.relay.get());
  g.relay->setupCallbacks();
  g.relay->projectId = pairingProjectId(g.defaults);
  g.relay->relayHost = relayHost(g.defaults);
  g.claudeCodeBridge = std::make_unique<ClaudeCodePluginBridge>(*g.relay, g.claudeCode, g.main.clock());
  g.pluginRouter = std::make_unique<PluginRouter>(PluginRouterDependencies{
      &g.main, g.pluginServer.get(), &g.pluginEntityModels, &g.pluginRecentEntities, g.claudeCodeBridge.get()});
  g.pluginServer->setRouter(g.pluginRouter.get());
  // A new pairing id, joined at once: the relay client leaves the project of
  // the old id, so a phone that knows only the old id reaches nobody.
  auto resetRelayPairing = [&g] {
    const std::string id = resetPairing(g.defaults);
    g.relay->projectId = id;
    appLog(LogLevel::INFO, "Relay pairing reset");
    if (!g.relay->relayHost.empty()) g.relay->connect();
    return id;
  };
  g.claudeCodeMenu = std::make_unique<ClaudeCodeMenuBarController>(ClaudeCodeMenuSources{
      &g.main, &g.claudeCode, g.relay.get(), g.relayForwarder.get(), &g.qrCodes,
      [&g] { return pairingProjectId(g.defaults); }});
  g.claudeCodeMenu->resetPairing = resetRelayPairing;
  g.panels.extendMenu = [&g](QMenu& menu) { g.claudeCodeMenu->attach(*menu.addMenu("Claude Code")); };
  // The relay is joined at launch when its host is set; the project id is the
  // pairing id the debug window shows.
  if (!g.relay->relayHost.empty()) g.main.post([&g] { g.relay->connect(); });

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
        StreamingServices{sileroFactory(&g.fetcher), &g.transcriber,
                          [&g](const std::string& text) { return g.postProcessor.process(text); },
                          [](std::vector<float> samples, WallTime date, bool meeting) {
                            AudioSavingService::shared().save(std::move(samples), date, meeting);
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
    return std::make_unique<ContextStreamService>(g.main, g.pasteboard, g.imageCodec);
  };
  deps.saveRecording = [](std::vector<float> samples) { AudioSavingService::shared().save(std::move(samples)); };
  deps.audioFolders = {AudioSavingService::shared().micDir, AudioSavingService::shared().systemDir};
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
  deps.imageCodec = &g.imageCodec;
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
  g.popoverModel = std::make_unique<AppStatePopoverModel>(*g.appState, g.bootstrap.get());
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
  g.shortcutManager->setRecordKey(&g.settings.recordKey.published());

  g.delegate = std::make_unique<AppDelegate>(
      g.main, g.windows,
      AppDelegateServices{
          [&g] { g.pluginServer->start(); }, [&g] { g.pluginServer->stop(); },
          [&g] {
            g.whisperDownloads.closeChunkHandles();
            g.parakeetDownloads.closeChunkHandles();
          },
          [&g]() -> std::shared_ptr<ApplicationStateHandle> { return g.appState; },
          [&g, &monitor, &actions] {
            auto manager = std::make_unique<ShortcutManager>(g.main, monitor, actions);
            manager->setRecordKey(&g.settings.recordKey.published());
            return manager;
          }});

  g.windowModel = std::make_unique<AppStateWindowModel>(*g.appState, g.main);
  MainWindowServices windowServices{*g.windowModel,
                                    g.whisperDownloads,
                                    BootstrapProgress{g.bootstrap->state, g.bootstrap->downloadProgress,
                                                      g.bootstrap->progressText},
                                    g.shortcutManager->isRegistered,
                                    g.pasteboard,
                                    g.main};
  windowServices.connectedPluginNames = &g.pluginServer->connectedPluginNames;
  windowServices.isChromeExtensionConnected = &g.pluginServer->isChromeExtensionConnected;
  g.claudeAgentCount.set(g.claudeCode.agents.get().size());
  g.claudeAgentCountFeed =
      g.claudeCode.agents.subscribe([&g](const std::vector<ClaudeAgent>& agents) { g.claudeAgentCount.set(agents.size()); });
  windowServices.claudeAgentCount = &g.claudeAgentCount;
  windowServices.parakeetPipeline = &g.parakeetDownloads.pipelineProgress();
  windowServices.recordKey = &g.settings.recordKey.published();
  g.mainWindow = std::make_unique<MainWindow>(windowServices);
  g.windows.window = g.mainWindow.get();
  // The voice-activity debug panel hides itself while "show VAD debug" is off.
  g.vadDebugSource = std::make_unique<AppStateVADDebugSource>(*g.appState);
  g.mainWindow->setDebugPanel(new VADDebugView(*g.vadDebugSource, g.settings));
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
  if (auto* bar = g.mainWindow->findChild<QMenuBar*>()) g.claudeCodeMenu->attach(*bar->addMenu("Claude Code"));
  g.mainWindow->bindUpdateCommand(g.updater.canCheckForUpdates, [&g] { g.updater.checkForUpdates(); });
  g.settingsModels = std::make_unique<SettingsTranscriptionModels>(*g.transcription, g.whisperDownloads);
  g.mainWindow->onSettings = [&g] {
    // Each presentation starts afresh: Advanced closed, permissions and API texts read again.
    if (!g.settingsWindow || !g.settingsWindow->isVisible()) {
      SettingsViewServices services{g.main,      g.settings,        *g.settingsModels,    g.whisperDownloads,
                                    g.settingsLanguageModel, g.prompts, g.settingsAddress, g.desktopPermissions,
                                    g.settingsWorker, g.lastPermissions};
      services.parakeetPipeline = &g.parakeetDownloads.pipelineProgress();
      services.entityPipeline = &g.entityDownloads.pipelineProgress();
      services.speakerPipeline = &g.speakerDownloads.pipelineProgress();
      g.settingsWindow = std::make_unique<SettingsView>(services);
    }
    g.settingsWindow->show();
    g.settingsWindow->raise();
    g.settingsWindow->activateWindow();
  };
  g.panels.openSettings = g.mainWindow->onSettings;
  g.mainWindow->onCloudSettings = [&g] {
    g.mainWindow->onSettings();
    g.settingsWindow->showApiAddress();
  };
  // The download card gives way once a cloud address can take a recording.
  g.cloudRoadWatch = g.defaults.changed.connect([&g](const std::string& key) {
    if (key != APIService::kBaseURLDefaultsKey && key != "processingMode") return;
    g.main.post([&g] {
      if (g.mainWindow) g.mainWindow->cloudRoadChanged();
    });
  });
  // The header's sheets. Each builds its dialog on demand; the main window
  // presents one at a time.
  const auto dialogOf = [](QWidget* sheet) { return qobject_cast<QDialog*>(sheet->window()); };
  g.mainWindow->setSheetFactory(MainWindowSheet::history, [&g, dialogOf](QWidget* parent) {
    HistorySheet* sheet = showHistorySheet(parent, *g.history, g.pasteboard, g.main.clock());
    sheet->audioFolders = {AudioSavingService::shared().micDir, AudioSavingService::shared().systemDir};
    sheet->runTranscribeAgain = [&g](const Uuid& id, std::function<void(const Status&)> done) {
      spawn(g.main, g.appState->transcribeAgain(id), std::move(done));
    };
    return dialogOf(sheet);
  });
  g.mainWindow->setSheetFactory(MainWindowSheet::entities, [&g, dialogOf](QWidget* parent) {
    g.openEntityTracking();
    return dialogOf(showEntityListSheet(parent, *g.entityTracker, g.pasteboard, g.main.clock()));
  });
  // Selections are watched from the start while entity extraction is on,
  // and from the moment it is turned on.
  if (g.settings.enableGLiNER2.get()) g.openEntityTracking();
  g.entityExtractionSwitch = g.settings.enableGLiNER2.published().subscribe([&g](const bool& on) {
    if (on) g.openEntityTracking();
  });
  g.extensionRequests = std::make_unique<PluginServerExtensionRequests>(*g.pluginServer);
  g.mainWindow->setSheetFactory(MainWindowSheet::chromeExtension, [&g, dialogOf](QWidget* parent) {
    return dialogOf(showChromeExtensionTestSheet(parent, g.main, *g.extensionRequests));
  });
  g.mainWindow->setSheetFactory(MainWindowSheet::claudeCode, [&g, resetRelayPairing](QWidget* parent) -> QDialog* {
    auto* dialog = new QDialog(parent);
    dialog->setWindowTitle("Claude Code Agents");
    dialog->resize(sheetSize(MainWindowSheet::claudeCode));
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* view = new ClaudeCodeDebugView(
        ClaudeCodeDebugSources{&g.main, &g.claudeCode, &g.relay->isConnected, g.relayForwarder.get()}, g.qrCodes,
        [&g] { return pairingProjectId(g.defaults); }, dialog);
    view->dismiss = [dialog] { dialog->close(); };
    view->resetPairing = resetRelayPairing;
    layout->addWidget(view);
    return dialog;
  });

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
    // Work still queued on other threads calls into the graph or posts to
    // its main executor: the recorder stops (its capture thread calls the
    // road) and the queues drain before anything they use is destroyed.
    if (!graph_->quitting) graph_->appState->cleanup();
    drainContextThumbnails();
    graph_->parakeetWorker.waitUntilIdle();
    TranscriptionProvider::setServices(nullptr);
    TransformationTracker::setShared(nullptr);
    PasteService::setShared(nullptr);
    ModelBootstrapService::setShared(nullptr);
    GLiNER2Service::setShared(nullptr);
    LLMService::setShared(nullptr);
    ModelDownloadService::setShared(nullptr);
    if (graph_->api) APIService::setShared(nullptr);
    AppSettings::setShared(nullptr);
    graph_->defaults.stopCoalescingWrites();
  }
  graph_.reset();
  setMainExecutor(nullptr);
}

void Application::showMainWindow() { graph_->delegate->showMainWindow(); }

void Application::perform(RemoteAction action) {
  ShortcutManager& shortcuts = *graph_->shortcutManager;
  // Without key monitoring (a Wayland session) nothing registered the
  // manager, so nothing handed it the state yet.
  if (shortcuts.appState.expired()) shortcuts.appState = graph_->appState;
  switch (action) {
    case RemoteAction::toggle: shortcuts.toggleRecording(); break;
    case RemoteAction::cancel: shortcuts.cancelRecording(); break;
    case RemoteAction::correct: shortcuts.correctLastPaste(); break;
    case RemoteAction::transform: shortcuts.transformLastPaste(); break;
  }
}

int Application::run() {
  QApplication::setQuitOnLastWindowClosed(false);
  graph_->delegate->applicationDidFinishLaunching();
  // The font database's first load, on a worker once start-up is over: a
  // window opened later (Settings from the tray) does not wait for it.
  // Then, on this thread in short steps (the database is no longer busy),
  // what the settings window's first paint needs.
  graph_->main.postAfter(std::chrono::seconds(1), [&g = *graph_] {
    g.settingsWorker.post([&g] {
      warmFonts();
      g.main.post([&g] { warmSettingsPaint(g.main); });
    });
  });
  return QApplication::exec();
}

}  // namespace voxlet
