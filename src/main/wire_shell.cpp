// The shell's wiring: the global shortcuts and the application delegate that
// runs launch and quit. GUI thread, at start-up; the production graph owns
// what is made here.

#include "main/production_graph.h"

namespace voxlet::wiring {

void wireShell(ProductionGraph& g) {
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
  g.shortcutManager->setRecordKeyDesktop(RecordKeyDesktop{g.backends.keyTaps, !g.session.swaySocket.empty()});
  g.panels.recordKeyReach = g.shortcutManager->recordKeyDesktop().reach();

  g.delegate = std::make_unique<AppDelegate>(
      g.main, g.windows,
      AppDelegateServices{
          [&g] { g.pluginServer->start(); }, [&g] { g.pluginServer->stop(); },
          [&g] {
            g.bootstrap->stopForQuit();
            g.whisperDownloads.pauseForQuit();
            g.parakeetDownloads.pauseForQuit();
            g.entityDownloads.pauseForQuit();
            g.speakerDownloads.pauseForQuit();
            g.llm.pauseForQuit();
          },
          [&g]() -> std::shared_ptr<ApplicationStateHandle> { return g.appState; },
          [&g, &monitor, &actions] {
            auto manager = std::make_unique<ShortcutManager>(g.main, monitor, actions);
            manager->setRecordKey(&g.settings.recordKey.published());
            manager->setRecordKeyDesktop(g.shortcutManager->recordKeyDesktop());
            return manager;
          }});
}

}  // namespace voxlet::wiring
