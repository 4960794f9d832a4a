#pragma once
// The WebSocket plugin server: local plugins (a browser extension, a Claude
// Code plugin, any other local client) connect, get a "connected" greeting
// with their client id, and exchange JSON envelopes {"id","type","payload"}
// in text frames. The server answers status and ping requests, lets a plugin
// start and stop a dictation recording (the starter owns it; its
// disconnection cancels it), registers plugins by type and name, switches
// meeting mode, polls for the transcription after a plugin stop, and
// broadcasts what the application reports (state changes, segments, entity
// finds, mode switches, finished transcriptions and meeting transcripts).
// Types it does not serve itself go to an optional router; of the rest, only
// types outside the protocol are passed on to every client. Messages above
// kMaxMessageBytes are refused as malformed without closing the connection.
//
// The broadcasts and their queue are its WebSocketPluginBroadcaster's.
//
// Threading: every member runs on the main executor. The listener calls back
// on its own network thread; those callbacks only post here. The entity step
// of each segment runs on the given background executor and posts back.
// Owned by the composition root; `shared()` is the process-wide reference.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/executor.h"
#include "platform/net/websocket_server.h"
#include "platform/observable.h"
#include "plugins/plugin_application.h"
#include "plugins/plugin_refusal_log.h"
#include "plugins/web_socket_plugin_broadcaster.h"
#include "streaming/streaming_transcription_service.h"
#include "platform/weak_self.h"

namespace voxlet {

struct PluginServerDependencies {
  MainExecutor* main = nullptr;
  WebSocketServerFactory makeListener;
  uint16_t port = 49999;  // 0 in tests: any free port (see listeningPort)
  // The live application state, or null while there is none (read before
  // every call into the application).
  std::function<PluginApplication*()> application;
  PluginEntitySessions* entitySessions = nullptr;  // optional: no entity steps without
  Executor* entityExecutor = nullptr;              // where entity steps run (needed with entitySessions)
  PluginMessageRouter* router = nullptr;           // optional
};

class WebSocketPluginServer {
 public:
  static constexpr uint16_t kDefaultPort = 49999;
  static constexpr const char* kQueueLabel = "com.voxlet.WebSocketPluginServer";
  static constexpr Duration kRestartDelay = std::chrono::seconds(5);
  // After a plugin's stop the outcome of that dictation is awaited, however
  // long it takes, and looked for at this interval.
  static constexpr Duration kPollInterval = std::chrono::milliseconds(100);
  // Far above any plugin message (a terminal screen, a text to extract
  // from), far below what would stall the main thread to parse and pass on.
  static constexpr size_t kMaxMessageBytes = 1024 * 1024;
  // Frames waiting to go out to one client; a client that lets more pile up
  // (it stopped reading) is disconnected.
  static constexpr size_t kMaxPendingSendBytes = 8 * 1024 * 1024;
  // Messages of one client received but not yet handled here. A client that
  // sends faster than the main thread handles gets its further messages
  // dropped, and one "too_many_requests" error, until it is under both again.
  static constexpr size_t kMaxQueuedMessages = 256;
  static constexpr size_t kMaxQueuedBytes = 4 * kMaxMessageBytes;
  // Bounds over all clients together, whatever each one does: open
  // connections (the next is closed with "Too many connections; try again
  // later"), the bytes of messages begun and not finished, and how long a
  // client may hold one unfinished.
  static constexpr size_t kMaxConnections = 64;
  static constexpr size_t kMaxUnfinishedBytes = 16 * kMaxMessageBytes;
  static constexpr Duration kUnfinishedMessageTimeout = std::chrono::seconds(30);
  // Connections refused at the door are logged as one line per this period
  // at most, with their count.
  static constexpr Duration kRefusalSummaryInterval = std::chrono::minutes(1);
  // Raw messages are logged up to this many characters.
  static constexpr size_t kRawLogCharacters = 500;

  explicit WebSocketPluginServer(PluginServerDependencies deps);
  ~WebSocketPluginServer();
  WebSocketPluginServer(const WebSocketPluginServer&) = delete;
  WebSocketPluginServer& operator=(const WebSocketPluginServer&) = delete;

  static WebSocketPluginServer* shared();
  static void setShared(WebSocketPluginServer* server);

  Published<bool> isRunning{false};
  Published<int> connectedClients{0};
  Published<bool> isChromeExtensionConnected{false};
  Published<std::vector<std::string>> connectedPluginNames;

  void start();
  void stop();
  // The router of the types the server does not serve itself (null: none).
  void setRouter(PluginMessageRouter* router) { deps_.router = router; }
  // The port bound while listening.
  std::optional<uint16_t> listeningPort() const { return listeningPort_; }

  // Envelope and delivery. A message is {"id","type","payload"}.
  static PluginJson makeMessage(const std::string& type, PluginJson payload = PluginJson::object());
  void send(const PluginJson& message, const std::string& clientId);
  void broadcast(const PluginJson& message);
  void sendError(const std::string& clientId, const std::string& code, const std::string& message);

  // Broadcasts that the application triggers.
  void broadcastStateChanged(const std::string& state, const std::optional<std::string>& error,
                             const std::string& audioType, const std::optional<std::string>& recordingId);
  void broadcastIntermediateText(const std::string& text, const std::string& audioType,
                                 std::optional<int64_t> speechStartMs, std::optional<int64_t> speechEndMs,
                                 std::optional<int> speakerIndex,
                                 const std::optional<std::vector<SpeakerTimelineEntry>>& speakerTimeline,
                                 const std::optional<std::string>& recordingId);
  void broadcastModeChanged(const std::string& mode);
  // Sent once the recording's queued entity steps have run, with its entities.
  void broadcastTranscriptionComplete(const std::string& text, std::optional<double> duration,
                                      const std::string& audioType, const std::optional<std::string>& recordingId);
  void broadcastMeetingTranscriptComplete(const std::vector<PluginMeetingSegment>& segments,
                                          const std::optional<std::string>& recordingId, double duration);

  // What routers read of the registration tables.
  std::optional<std::string> clientIdForPlugin(const std::string& pluginName) const;
  std::optional<std::string> pluginNameOf(const std::string& clientId) const;
  const std::optional<std::string>& chromeExtensionClientId() const { return chromeExtensionClientId_; }
  const std::optional<std::string>& recordingOwner() const { return recordingOwner_; }
  // The rule for types nobody serves: "CLAUDE_" types from a registered
  // client go to the plugin named "claude_code" (dropped without one); types
  // of the protocol are dropped (so no client can forge the server's own
  // broadcasts or reach the extension's requests); all others go to every
  // client as received.
  void routeToClaudeCodePlugin(const std::string& clientId, const std::string& type, const PluginJson& message);

  // A message the relay received for the Claude Code plugin, passed on
  // unchanged to the client registered as "claude_code" (dropped without one).
  void forwardFromRelay(const PluginJson& message);

  // The user interface asks the browser extension to search the web or to put
  // a question to a chatbot; the answer (or "Error: " and why) arrives through
  // onSearchResult with the request type. Nothing happens without a router.
  void sendGoogleSearch(const std::string& query);
  void askChatGPT(const std::string& question);
  std::function<void(const std::string& type, const std::string& text)> onSearchResult;

  // The payload's keys as the log lines show them: ["a", "b"], each as
  // peerText shows it, the first kListedKeys of them (no message of the
  // protocol has half as many).
  static constexpr size_t kListedKeys = 16;
  static std::string keyList(const PluginJson& object);
  // True for the types of the protocol (in either direction) other than the
  // Claude Code plugin's.
  static bool isProtocolType(const std::string& type);

 private:
  using ConnectionId = WebSocketServer::ConnectionId;

  PluginApplication* application() const;
  void scheduleRestart();
  void scheduleRefusalSummary();
  void logRefusals();
  void handleListenerState(uint64_t generation, const WebSocketServer::ListenerEvent& event);
  void handleNewConnection(uint64_t generation, ConnectionId connection);
  void handleConnectionClosed(uint64_t generation, ConnectionId connection, const std::optional<std::string>& error);
  void handleReceived(uint64_t generation, ConnectionId connection, const std::string& bytes);
  void handleOversized(uint64_t generation, ConnectionId connection, size_t bytes);
  void handleFlooded(uint64_t generation, ConnectionId connection);
  void handleMessage(const std::string& bytes, const std::string& clientId);
  void sendBytes(const std::string& clientId, std::string bytes, const std::string& type);
  void removeClient(const std::string& clientId);

  void handlePing(const std::string& clientId);
  void handleGetStatus(const std::string& clientId);
  void handleStartRecording(const std::string& clientId);
  void handleStopRecording(const std::string& clientId);
  void handleRegister(const std::string& clientId, const PluginJson& payload);
  void handleSetMode(const std::string& clientId, const PluginJson& payload);
  void ownerDisconnected();
  void startTranscriptionPolling();
  void cancelTranscriptionPolling();
  void pollTranscription();
  // An accepted start: the awaited outcome, if known, is sent first.
  void settleTranscriptionPolling();
  void publishPluginNames();
  // Forgets `pluginName` if `clientId` holds it.
  void releasePluginName(const std::string& pluginName, const std::string& clientId);

  PluginServerDependencies deps_;
  MainExecutor& main_;
  std::unique_ptr<WebSocketServer> listener_;
  uint64_t generation_ = 0;  // of `listener_`; events of older listeners are ignored
  std::optional<uint16_t> listeningPort_;
  TimerHandle restart_;
  std::shared_ptr<PluginRefusalLog> refusals_ = std::make_shared<PluginRefusalLog>();  // shared with the listener
  TimerHandle refusalSummary_;
  bool restartPending_ = false;

  std::map<std::string, ConnectionId> connections_;
  std::map<ConnectionId, std::string> clientOfConnection_;
  std::optional<std::string> recordingOwner_;
  bool ownedRecordingSeen_ = false;  // the owned recording has been reported as running
  std::optional<TimerHandle> pollTimer_;
  // How the dictation that a plugin stopped ended, as the application told
  // it while the polling waited; a later recording cannot take its place.
  struct AwaitedOutcome {
    PluginApplication::RecordingSnapshot state;
    std::string originalText;
  };
  std::optional<AwaitedOutcome> awaitedOutcome_;
  std::map<std::string, std::string> registeredPlugins_;  // name -> client id
  std::map<std::string, std::string> clientPluginNames_;  // client id -> name
  std::optional<std::string> chromeExtensionClientId_;
  // What each connection has waiting for the main thread (shared with the
  // listener's thread, which counts up; handling counts down).
  struct InboundBacklog;
  std::shared_ptr<InboundBacklog> backlog_;
  WeakSelf<WebSocketPluginServer> alive_{this};
  WebSocketPluginBroadcaster broadcaster_{deps_, listener_, connections_, alive_.weak()};
};

}  // namespace voxlet
