#pragma once
// The production graph: every long-lived service of the application, built
// and torn down on the GUI thread, owned by the Application. Members are
// built in the order they are declared and destroyed in the reverse order,
// so each one is declared after what it uses; the wiring functions below
// finish the graph one subsystem at a time, in the order the Application
// calls them.

#include <QSocketNotifier>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_delegate.h"
#include "app/app_state.h"
#include "app/shortcut_manager.h"
#include "audio/audio_recorder.h"
#include "cloud/api_service.h"
#include "cloud/http_client.h"
#include "context/context_detection_service.h"
#include "context/entity_tracker.h"
#include "context/gliner2_service.h"
#include "context/screen_text_reader.h"
#include "context/session_entity_tracker.h"
#include "core/app_settings.h"
#include "core/contextual_prompt_store.h"
#include "core/entity_store.h"
#include "core/history_store.h"
#include "core/transcription_history.h"
#include "llm/ggml_language_model_runtime.h"
#include "llm/llm_adapters.h"
#include "llm/llm_queue_manager.h"
#include "llm/llm_service.h"
#include "llm/llm_thread_count.h"
#include "main/entity_adapters.h"
#include "main/model_adapters.h"
#include "main/plugin_server_adapter.h"
#include "main/remote_batch_transcriber.h"
#include "main/road_adapters.h"
#include "main/settings_adapters.h"
#include "main/transcription_adapters.h"
#include "models/gliner2_download_service.h"
#include "models/model_bootstrap_service.h"
#include "models/model_download_service.h"
#include "models/parakeet_download_service.h"
#include "models/speaker_embedding_download_service.h"
#include "neural/gliner2_folder_loader.h"
#include "platform/async/serial_queue.h"
#include "platform/desktop/desktop_backends.h"
#include "platform/lazy_secret_store.h"
#include "platform/linux/audio/pulse_audio_input.h"
#include "platform/linux/audio/pulse_system_audio_capture.h"
#include "platform/linux/desktop/mpris_media_keys.h"
#include "platform/linux/desktop/mutter_remote_desktop_session.h"
#include "platform/linux/desktop/portal_remote_desktop_session.h"
#include "platform/linux/desktop/pulse_sound_player.h"
#include "platform/linux/desktop/qt_pasteboard.h"
#include "platform/linux/desktop/remote_desktop_key_synthesizer.h"
#include "platform/linux/desktop/remote_desktop_pasteboard.h"
#include "platform/linux/libsecret_store.h"
#include "platform/linux/net/curl_url_session.h"
#include "platform/linux/qrencode_qr_code.h"
#include "platform/linux/qt_image_codec.h"
#include "platform/linux/qt_main_executor.h"
#include "platform/linux/wayland/sway_workspace.h"
#include "platform/linux/wayland/virtual_keyboard_key_synthesizer.h"
#include "platform/linux/wayland/wayland_connection.h"
#include "platform/linux/wayland/wlr_data_control_pasteboard.h"
#include "platform/log.h"
#include "platform/ml/name_tagger.h"
#include "plugins/claude_code_plugin_bridge.h"
#include "plugins/claude_code_service.h"
#include "plugins/claude_code_web_socket_client.h"
#include "plugins/plugin_router.h"
#include "text/media_control_service.h"
#include "text/paste_service.h"
#include "text/clipboard_turn.h"
#include "text/transformation_tracker.h"
#include "transcription/engines/parakeet_engine.h"
#include "transcription/post_processor.h"
#include "transcription/transcription_service.h"
#include "ui/claude_code/claude_code_menu.h"
#include "ui/main_window/main_window.h"
#include "ui/main_window/main_window_app_state.h"
#include "ui/menu_bar/tray_panels.h"
#include "ui/settings/settings_transcription_models.h"
#include "ui/settings/settings_view.h"
#include "ui/settings/vad_debug_view.h"
#include "ui/sheets/plugin_server_extension_requests.h"

namespace voxlet::wiring {

inline void appLog(LogLevel level, const std::string& message) { log(level, LogCategory::App, message); }

// The desktop's roads, chosen while the graph's members are built.
std::unique_ptr<WaylandConnection> connectWayland(const SessionEnvironment& session, MainExecutor& main);
std::unique_ptr<WlrDataControlPasteboard> makeDataControlPasteboard(WaylandConnection* wayland,
                                                                    DesktopBackends& backends);
SessionEnvironment& withSwaySocket(SessionEnvironment& session, const WaylandConnection* wayland);
RemoteDesktopOffer remoteDesktopOffer(const SessionEnvironment& session, const WaylandConnection* wayland);
std::unique_ptr<MutterRemoteDesktopSession> startRemoteDesktop(DesktopBackends& backends);
std::unique_ptr<RemoteDesktopPasteboard> makeRemoteDesktopPasteboard(MutterRemoteDesktopSession* session,
                                                                     const DesktopBackends& backends);

struct ProductionGraph {
  QtMainExecutor main;
  std::unique_ptr<SecretStore> secrets = std::make_unique<LazySecretStore>(makeSecretStore);
  UserDefaults& defaults = UserDefaults::standard();
  AppSettings settings{defaults, *secrets};

  // Desktop: each facility's road is chosen once, from the session.
  SessionEnvironment session = SessionEnvironment::fromProcess();
  std::unique_ptr<WaylandConnection> wayland = connectWayland(session, main);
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
  // One turn on the clipboard for the dictations and the corrections, and
  // one rule for what on it is the user's.
  ClipboardTurn clipboardTurn{main};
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
  // The speaker network of meeting mode, off the main thread (seconds per
  // check), and its loads.
  SerialQueue speakerEmbeddings{"com.voxlet.speaker.embedding"};
  SpeakerModelAdapter speakerModel{speakerDownloads, speakerEmbeddings};
  SerialQueue utility{"com.voxlet.utility"};
  // What the user copies while speaking, turned into items and rendered for
  // the paste: work that grows with the copy, never on the GUI thread.
  SerialQueue contextWork{"com.voxlet.context"};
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
  // Whether the main window is on the screen, as the window sets it and the
  // floating panel reads it.
  Published<bool> mainWindowOnScreen{false};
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
  // Lets the audio-saving queue reach the application state while `main` lives.
  std::shared_ptr<void> saveFailureRelay;
  // Ends a row's live audio file once the row is no longer in progress.
  Subscription liveRecordingEnds;
  std::unique_ptr<ShortcutManager> shortcutManager;
  QtWindows windows;
  std::unique_ptr<AppDelegate> delegate;
  Updater updater;  // before the main window, whose update command watches it
  // Read by the sheets the main window owns, so they outlive it.
  std::unique_ptr<EntityStore> entityStore;  // opened when the entity sheet or extraction first needs it
  std::unique_ptr<PrimarySelection> primarySelection;  // its reader's thread ends before utility goes
  std::unique_ptr<ScreenTextReader> screenTextReader;
  std::unique_ptr<EntityTracker> selectionTracker;
  std::unique_ptr<SheetEntityTracker> entityTracker;
  Subscription entityExtractionSwitch;
  // Opens the entity store and, where selections can be watched, the tracker
  // that watches them while entity extraction is on.
  void openEntityTracking();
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

// Each finishes one subsystem of a graph whose members are all built; the
// Application calls them in this order, each using what the ones before set up.
void wireDesktop(ProductionGraph& g);           // workspace, keys, key taps, panels' road, accessibility
void wireModels(ProductionGraph& g);            // cloud API, model downloads, start-up bootstrap
void wireTranscription(ProductionGraph& g);     // engines and the transcription provider's services
void wireDictationRoad(ProductionGraph& g);     // recorder, history, paste and the last paste's tracker
void wirePluginServer(ProductionGraph& g);      // plugin server, remote transcription, broadcasts
void wireClaudeCodeRelay(ProductionGraph& g);   // Claude Code, the relay, the plugin router
void wireAppState(ProductionGraph& g);          // the application state, its streams and the tray's models
void wireShell(ProductionGraph& g);             // shortcuts and the application delegate
// The main window and the settings window; `quit` is the tray's and the window's quit.
void wireMainWindow(ProductionGraph& g, std::function<void()> quit);
void wireSheets(ProductionGraph& g);            // the header's sheets and entity tracking

// Which window of ours holds the keyboard right before a paste, if any.
std::optional<std::string> ownWindowWithKeyboard();
// A new relay pairing id, joined at once; returns the id.
std::function<std::string()> relayPairingReset(ProductionGraph& g);

}  // namespace voxlet::wiring
