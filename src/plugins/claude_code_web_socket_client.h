#pragma once
// The relay client: one WebSocket to the relay service, opened for a project
// id, that carries the local Claude Code plugin's agents, messages and
// screens and the remote-session results out, and brings the relay's
// requests for the plugin and the audio of remote devices in.
//
// The relay address is "wss://" + the relay host setting + "/websocket" with
// the query projectId=…&type=data-agent; an empty host or project id means no
// connection. "ws://" is accepted only for loopback hosts (a test relay).
// Every message is the envelope {"id","type","from":{"type"},"payload"}.
//
// One socket at a time: connect() drops the previous socket, and events of a
// superseded socket are ignored. A socket whose handshake has not completed
// after kHandshakeTimeout is given up. An open socket is pinged every
// keep-alive interval; one that answered nothing (no pong, no message) since
// the previous ping is given up. Messages sent while the handshake runs wait
// (at most kMaxQueuedMessages; the oldest screen updates make room first)
// and go out once it completes. A lost connection schedules one reconnection
// after 1, 2, 4, 8, 16, 32 and then 60 s; the sequence starts over only once
// a connection has stayed open kStableConnection, so a relay that accepts
// and drops every connection is not hammered every second.
//
// Remote-session results (transcriptions) are kept until an open link has
// taken them: one made while the link is down, or whose send failed, goes out
// once the link is open again, in order, each once. A device's newer result
// replaces its older one still kept (every result carries the whole text),
// except a final one; at most kMaxHeldResults are kept.
//
// What the relay sends is bounded on its way to the main thread: while the
// messages received and not yet handled there pass the dependencies' caps,
// the socket's network thread waits before taking the next one, so the
// socket is not read and TCP slows the relay. The window, and the user's key
// taps queued behind those messages, then wait at most for the capped few.
//
// Threading: every member runs on the main executor; the socket's handlers
// run on its network thread and only post here. Owned by the composition
// root; `shared()` is the process-wide reference.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/executor.h"
#include "platform/net/websocket_client.h"
#include "platform/observable.h"
#include "platform/result.h"
#include "plugins/claude_code_agent.h"
#include "plugins/claude_code_service.h"
#include "plugins/plugin_application.h"
#include "streaming/remote_transcription_sessions.h"

namespace voxlet {

// Passes a relay message unchanged to the plugin registered as "claude_code"
// (the plugin server). Main thread only.
class RelayPluginForwarder {
 public:
  virtual ~RelayPluginForwarder() = default;
  virtual void forwardFromRelay(const PluginJson& message) = 0;
};

// The relay senders that the plugin bridge calls. Main thread only.
class ClaudeCodeRelaySender {
 public:
  virtual ~ClaudeCodeRelaySender() = default;
  virtual void sendAgents(const std::vector<ClaudeAgent>& agents) = 0;
  virtual void sendClaudeMessage(const ClaudeSessionMessage& message, const std::string& agentId) = 0;
  virtual void sendScreen(const std::string& screen, const std::string& agentId, int cols, int rows) = 0;
};

struct RelayClientDependencies {
  MainExecutor* main = nullptr;
  WebSocketClientFactory makeSocket;
  ClaudeCodeService* service = nullptr;
  RelayPluginForwarder* forwarder = nullptr;        // optional: relay requests are dropped without
  RemoteTranscriptionSessions* remoteSessions = nullptr;  // optional: remote audio is dropped without
  // Authorities to trust instead of the system store (tests).
  std::optional<std::filesystem::path> trustedCertificates;
  // Between keep-alive pings; zero: none.
  Duration keepAliveInterval = std::chrono::seconds(30);
  // Received messages that wait for the main thread, or for the work they
  // started there, at most (a message larger than the bytes waits alone).
  size_t maxInboundWaitingMessages = 64;
  size_t maxInboundWaitingBytes = 4 * 1024 * 1024;
};

// "wss://<host>/websocket" for a host setting ("relay.example.com",
// "relay.example.com:8443", or the same with "wss://"; "ws://" only for
// 127.0.0.0/8, [::1] and localhost). Fails for an empty or malformed value.
Result<std::string> relayBaseUrl(std::string_view hostSetting);

// Percent-encoding of a query value (everything but RFC 3986's unreserved
// characters).
std::string percentEncodeQueryValue(std::string_view value);

// "2025-03-07T14:05:09Z".
std::string iso8601(WallTime time);

class ClaudeCodeWebSocketClient final : public ClaudeCodeRelaySender {
 public:
  static constexpr double initialReconnectDelay = 1.0;
  static constexpr double maxReconnectDelay = 60.0;
  static constexpr const char* kClientType = "data-agent";
  static constexpr Duration kHandshakeTimeout = std::chrono::seconds(15);
  static constexpr Duration kStableConnection = std::chrono::seconds(60);
  static constexpr size_t kMaxQueuedMessages = 64;
  static constexpr size_t kMaxHeldResults = 32;

  explicit ClaudeCodeWebSocketClient(RelayClientDependencies deps);
  ~ClaudeCodeWebSocketClient() override;
  ClaudeCodeWebSocketClient(const ClaudeCodeWebSocketClient&) = delete;
  ClaudeCodeWebSocketClient& operator=(const ClaudeCodeWebSocketClient&) = delete;

  static ClaudeCodeWebSocketClient* shared();
  static void setShared(ClaudeCodeWebSocketClient* client);

  Published<bool> isConnected{false};
  Published<std::optional<std::string>> connectionError;

  std::string relayHost;  // the setting; empty: no connection
  std::string projectId;  // empty: no connection
  std::string clientType = kClientType;
  bool shouldReconnect = true;

  // Points the service's and the remote sessions' callbacks at the senders.
  void setupCallbacks();

  void connect();
  // The delay before reconnection attempt `attempts` + 1, in seconds.
  static double reconnectDelay(int attempts);
  int reconnectAttempts() const { return reconnectAttempts_; }
  bool hasSocket() const { return static_cast<bool>(socket_); }
  bool isReconnectPending() const { return reconnectPending_; }
  size_t queuedMessageCount() const { return queued_.size(); }
  size_t heldResultCount() const { return held_.size(); }

  // Received messages of the current socket not yet handled on the main
  // thread (tests, diagnostics).
  struct InboundState {
    size_t messages = 0;
    size_t bytes = 0;
    size_t peakMessages = 0;  // the most that waited at once
    size_t peakBytes = 0;
    bool readerWaiting = false;  // the network thread waits for room
  };
  InboundState inboundState() const;

  void sendAgents(const std::vector<ClaudeAgent>& agents) override;
  void sendClaudeMessage(const ClaudeSessionMessage& message, const std::string& agentId) override;
  void sendScreen(const std::string& screen, const std::string& agentId, int cols, int rows) override;
  // Sent now when the link is open, else kept for it (see above).
  RemoteTranscriptionSessions::ResultDelivery sendTranscription(
      const std::string& deviceId, const std::string& text, bool isFinal,
      const std::optional<std::string>& error = std::nullopt);
  void sendQueueStatus(const std::string& deviceId, int position);
  // A device whose start was refused: its session ends at once, as a final
  // empty transcription carrying the reason in "error".
  void sendSessionRefused(const std::string& deviceId, const std::string& reason);
  void send(const nlohmann::json& message);

  static nlohmann::json agentDictionary(const ClaudeAgent& agent);
  static nlohmann::json messageDictionary(const ClaudeSessionMessage& message);

  // One received text (main thread).
  void handleIncomingMessage(const std::string& text);

 private:
  nlohmann::json envelope(const std::string& type, nlohmann::json payload) const;
  void handleOpen(uint64_t generation);
  void handleReceived(uint64_t generation, std::string bytes, bool binary);
  void handleClose(uint64_t generation, const WebSocketClient::Closure& closure);
  void handlePong(uint64_t generation);
  // Gives the current socket up (handshake time-out, silent relay).
  void abandonSocket(const std::string& why);
  void scheduleKeepAlive();
  void cancelConnectionTimers();
  void queueUntilOpen(const std::string& type, std::string text);
  void sendText(std::string text);
  void scheduleReconnect();
  void dropSocket();
  RemoteTranscriptionSessions::ResultDelivery holdResult(const std::string& deviceId, bool isFinal,
                                                         const nlohmann::json& message);
  void transmitHeld(uint64_t serial);
  void heldSendDone(uint64_t serial, uint64_t generation, const Status& status);
  void sendHeldResults();
  void later(std::function<void()> work);
  void closeInbound();

  void forward(const PluginJson& message);
  void handleSelect(const PluginJson& message);
  void handleRemoteStartRecording(const PluginJson& message);
  void handleRemoteAudioChunk(const PluginJson& message);
  void handleRemoteStopRecording(const PluginJson& message);
  void handleRemoteSpeechStart(const PluginJson& message);
  void handleRemoteSpeechEnd(const PluginJson& message);
  void receiveRemoteAudio(const std::string& deviceId, const std::string& audio, int64_t sampleRate,
                          const std::string& format, const std::string& encoding);

  RelayClientDependencies deps_;
  MainExecutor& main_;
  std::unique_ptr<WebSocketClient> socket_;
  uint64_t generation_ = 0;  // of `socket_`; events of older sockets are ignored
  int reconnectAttempts_ = 0;
  bool reconnectPending_ = false;
  TimerHandle reconnectTimer_;
  TimerHandle handshakeTimer_;
  TimerHandle keepAliveTimer_;
  TimerHandle stableTimer_;
  bool heardSincePing_ = true;
  // Texts sent while the handshake runs, with their types.
  std::deque<std::pair<std::string, std::string>> queued_;
  // Remote-session results not yet taken by an open link, oldest first.
  struct HeldResult {
    uint64_t serial = 0;
    std::string deviceId;
    bool isFinal = false;
    std::string text;
    bool inFlight = false;  // handed to the socket, its completion not yet back
  };
  std::deque<HeldResult> held_;
  uint64_t nextHeldSerial_ = 0;
  // Bounds what the current socket's messages hold on their way here; the
  // message being handled, and the work it posts, hold their share.
  class InboundGate;
  std::shared_ptr<InboundGate> inbound_;
  std::shared_ptr<void> handling_;
  std::shared_ptr<ClaudeCodeWebSocketClient*> alive_;
};

}  // namespace voxlet
