// The plugins' wiring: the WebSocket plugin server, the remote
// transcription sessions, the broadcasts of the application state, Claude
// Code and its relay, and the router that joins them. GUI thread, at
// start-up; the production graph owns what is made here.

#include <QMenu>
#include <cstdlib>
#include <fstream>

#include "platform/linux/net/qt_websocket_client.h"
#include "platform/linux/net/qt_websocket_server.h"
#include "platform/paths.h"
#include "plugins/relay_pairing.h"
#include "main/production_graph.h"

namespace voxlet::wiring {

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

}  // namespace

void wirePluginServer(ProductionGraph& g) {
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
  remoteDeps.clipboardTurn = &g.clipboardTurn;
  remoteDeps.documentsDirectory = documentsDirectory();
  g.remoteSessions = std::make_unique<RemoteTranscriptionService>(std::move(remoteDeps));
  RemoteTranscriptionService::setShared(g.remoteSessions.get());
  g.pluginBroadcaster = std::make_unique<PluginServerBroadcaster>(*g.pluginServer);
}

// A new pairing id, joined at once: the relay client leaves the project of
// the old id, so a phone that knows only the old id reaches nobody.
std::function<std::string()> relayPairingReset(ProductionGraph& g) {
  return [&g] {
    const std::string id = resetPairing(g.defaults);
    g.relay->projectId = id;
    appLog(LogLevel::INFO, "Relay pairing reset");
    if (!g.relay->relayHost.empty()) g.relay->connect();
    return id;
  };
}

void wireClaudeCodeRelay(ProductionGraph& g) {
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
  auto resetRelayPairing = relayPairingReset(g);
  g.claudeCodeMenu = std::make_unique<ClaudeCodeMenuBarController>(ClaudeCodeMenuSources{
      &g.main, &g.claudeCode, g.relay.get(), g.relayForwarder.get(), &g.qrCodes,
      [&g] { return pairingProjectId(g.defaults); }});
  g.claudeCodeMenu->resetPairing = resetRelayPairing;
  g.panels.extendMenu = [&g](QMenu& menu) { g.claudeCodeMenu->attach(*menu.addMenu("Claude Code")); };
  // The relay is joined at launch when its host is set; the project id is the
  // pairing id the debug window shows.
  if (!g.relay->relayHost.empty()) g.main.post([&g] { g.relay->connect(); });
}

}  // namespace voxlet::wiring
