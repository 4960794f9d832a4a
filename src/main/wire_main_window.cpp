// The windows' wiring: the main window with its commands and debug panel,
// the settings window built anew for each presentation, and the header's
// sheets. GUI thread, at start-up; the production graph owns what is made
// here.

#include <QDialog>
#include <QMenuBar>
#include <QVBoxLayout>
#include <QWidget>

#include "audio/audio_saving_service.h"
#include "main/production_graph.h"
#include "plugins/relay_pairing.h"
#include "ui/claude_code/claude_code_debug_view.h"
#include "ui/label_text.h"
#include "ui/sheets/chrome_extension_test_sheet.h"
#include "ui/sheets/entity_list_sheet.h"
#include "ui/sheets/history_sheet.h"

namespace voxlet::wiring {

void wireMainWindow(ProductionGraph& g, std::function<void()> quit) {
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
  windowServices.pauseParakeet = [&g] { g.parakeetDownloads.cancelDownload(); };
  windowServices.cancelParakeet = [&g] { g.parakeetDownloads.discardDownload(); };
  windowServices.parakeetSavedPart = [&g] { return g.parakeetDownloads.savedPart(); };
  // The window's models are Settings' models: Resume is Settings' Resume.
  g.settingsModels =
      std::make_unique<SettingsTranscriptionModels>(*g.transcription, g.whisperDownloads, &g.parakeetDownloads);
  windowServices.resumeParakeet = [&g] {
    spawn(g.main, g.settingsModels->switchModel(TranscriptionModel::parakeet), [](const Status& status) {
      if (!status.ok() && status.error().code != kChunkErrorPaused)
        log(LogLevel::ERROR, LogCategory::Whisper, "Failed to switch model: " + status.error().message);
    });
  };
  windowServices.recordKey = &g.settings.recordKey.published();
  windowServices.recordKeyDesktop = g.shortcutManager->recordKeyDesktop();
  windowServices.trayIconShown = &g.panels.statusItemShown;
  windowServices.onScreen = &g.mainWindowOnScreen;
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
  // The panel's refusal for want of a model opens the window it points to.
  if (g.recorderModel) g.recorderModel->onOpenMainWindow = g.panels.openMainWindow;
  g.panels.quit = std::move(quit);
  g.mainWindow->onQuit = g.panels.quit;
  if (auto* bar = g.mainWindow->findChild<QMenuBar*>()) {
    QMenu* claudeCode = bar->addMenu("Claude Code");
    setMenuHighlightColors(claudeCode);
    g.claudeCodeMenu->attach(*claudeCode);
  }
  g.mainWindow->bindUpdateCommand(g.updater.canCheckForUpdates, [&g] { g.updater.checkForUpdates(); });
  g.mainWindow->onSettings = [&g] {
    // Each presentation starts afresh: Advanced closed, permissions and API texts read again.
    if (!g.settingsWindow || !g.settingsWindow->isVisible()) {
      SettingsViewServices services{g.main,      g.settings,        *g.settingsModels,    g.whisperDownloads,
                                    g.settingsLanguageModel, g.prompts, g.settingsAddress, g.desktopPermissions,
                                    g.settingsWorker, g.lastPermissions};
      services.entityPipeline = &g.entityDownloads.pipelineProgress();
      services.speakerPipeline = &g.speakerDownloads.pipelineProgress();
      services.swaySession = g.shortcutManager->recordKeyDesktop().sway;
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
}

void wireSheets(ProductionGraph& g) {
  const auto resetRelayPairing = relayPairingReset(g);
  // The header's sheets. Each builds its dialog on demand; the main window
  // presents one at a time.
  const auto dialogOf = [](QWidget* sheet) { return qobject_cast<QDialog*>(sheet->window()); };
  g.mainWindow->setSheetFactory(MainWindowSheet::history, [&g, dialogOf](QWidget* parent) {
    HistorySheet* sheet = showHistorySheet(parent, *g.history, g.pasteboard, g.main);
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
}

}  // namespace voxlet::wiring
