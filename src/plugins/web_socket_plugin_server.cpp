#include "plugins/web_socket_plugin_server.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "core/text_rules.h"

#include "platform/graphemes.h"
#include "platform/log.h"
#include "platform/log_level.h"
#include "platform/utf8.h"
#include "platform/uuid.h"
#include "plugins/plugin_origin_policy.h"
#include "plugins/plugin_wire.h"

namespace voxlet {

namespace {

using plugin_wire::pluginLog;
using plugin_wire::serialized;
using plugin_wire::typeOf;

WebSocketPluginServer* gShared = nullptr;

// Deeper documents are refused as malformed: every message is a flat
// envelope, and unknown types are re-serialised recursively when passed on.
constexpr int kMaxJsonDepth = 64;

std::optional<PluginJson> parseJson(const std::string& bytes) {
  bool tooDeep = false;
  PluginJson::parser_callback_t limitDepth = [&tooDeep](int depth, PluginJson::parse_event_t event, PluginJson&) {
    if ((event == PluginJson::parse_event_t::object_start || event == PluginJson::parse_event_t::array_start) &&
        depth > kMaxJsonDepth) {
      tooDeep = true;
      return false;
    }
    return true;
  };
  PluginJson parsed = PluginJson::parse(bytes, limitDepth, /*allow_exceptions=*/false);
  if (tooDeep || parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// At most `characters` characters of a text that may be long, without
// looking at more than a bounded prefix of it.
std::string preview(std::string_view utf8, size_t characters) {
  // No character cluster a plugin sends is near this many bytes.
  const size_t budget = characters * 32;
  if (utf8.size() > budget) {
    size_t cut = budget;
    while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80) --cut;
    utf8 = utf8.substr(0, cut);
  }
  return graphemes::substr(utf8, 0, characters);
}

}  // namespace

struct WebSocketPluginServer::InboundBacklog {
  struct Waiting {
    size_t messages = 0;
    size_t bytes = 0;
    bool refusalPosted = false;  // one error per flood, not one per dropped message
  };
  std::mutex mutex;
  std::map<ConnectionId, Waiting> connections;

  enum class Admission { accepted, dropped, droppedFirst };
  // Network thread.
  Admission admit(ConnectionId connection, size_t bytes) {
    std::lock_guard lock(mutex);
    Waiting& waiting = connections[connection];
    if (waiting.messages < kMaxQueuedMessages && waiting.bytes + bytes <= kMaxQueuedBytes) {
      ++waiting.messages;
      waiting.bytes += bytes;
      return Admission::accepted;
    }
    if (waiting.refusalPosted) return Admission::dropped;
    waiting.refusalPosted = true;
    return Admission::droppedFirst;
  }
  // Main thread, as a message is handled.
  void handled(ConnectionId connection, size_t bytes) {
    std::lock_guard lock(mutex);
    auto it = connections.find(connection);
    if (it == connections.end()) return;
    it->second.messages -= std::min(it->second.messages, size_t{1});
    it->second.bytes -= std::min(it->second.bytes, bytes);
  }
  // Main thread, as the refusal is answered: a later flood is answered again.
  void refusalSent(ConnectionId connection) {
    std::lock_guard lock(mutex);
    auto it = connections.find(connection);
    if (it != connections.end()) it->second.refusalPosted = false;
  }
  void forget(ConnectionId connection) {
    std::lock_guard lock(mutex);
    connections.erase(connection);
  }
};

WebSocketPluginServer::WebSocketPluginServer(PluginServerDependencies deps)
    : deps_(std::move(deps)), main_(*deps_.main) {}

WebSocketPluginServer::~WebSocketPluginServer() {
  alive_.reset();
  restart_.cancel();
  refusalSummary_.cancel();
  if (pollTimer_) pollTimer_->cancel();
  listener_.reset();
  if (gShared == this) gShared = nullptr;
}

WebSocketPluginServer* WebSocketPluginServer::shared() { return gShared; }
void WebSocketPluginServer::setShared(WebSocketPluginServer* server) { gShared = server; }

PluginApplication* WebSocketPluginServer::application() const {
  return deps_.application ? deps_.application() : nullptr;
}

// --- listener ------------------------------------------------------------------

void WebSocketPluginServer::start() {
  if (listener_) {
    pluginLog(LogLevel::DEBUG, "Already running");
    return;
  }
  const uint64_t generation = ++generation_;
  std::weak_ptr<WebSocketPluginServer*> weak = alive_;
  MainExecutor* main = &main_;
  auto onMain = [weak, main](auto step) {
    main->post([weak, step = std::move(step)] {
      if (auto self = weak.lock()) step(**self);
    });
  };
  WebSocketServer::Handlers handlers;
  handlers.onListenerState = [onMain, generation](const WebSocketServer::ListenerEvent& event) {
    onMain([generation, event](WebSocketPluginServer& s) { s.handleListenerState(generation, event); });
  };
  handlers.onConnection = [onMain, generation](ConnectionId connection) {
    onMain([generation, connection](WebSocketPluginServer& s) { s.handleNewConnection(generation, connection); });
  };
  backlog_ = std::make_shared<InboundBacklog>();
  handlers.onMessage = [onMain, generation, backlog = backlog_](ConnectionId connection, std::string bytes) {
    // NOTE: counted before the hop, so a client cannot outrun the main
    // thread with messages that pile up in its queue.
    switch (backlog->admit(connection, bytes.size())) {
      case InboundBacklog::Admission::accepted:
        break;
      case InboundBacklog::Admission::droppedFirst:
        onMain([generation, connection](WebSocketPluginServer& s) { s.handleFlooded(generation, connection); });
        return;
      case InboundBacklog::Admission::dropped:
        return;
    }
    onMain([generation, connection, backlog, bytes = std::move(bytes)](WebSocketPluginServer& s) {
      backlog->handled(connection, bytes.size());
      s.handleReceived(generation, connection, bytes);
    });
  };
  handlers.onOversized = [onMain, generation](ConnectionId connection, size_t bytes) {
    onMain([generation, connection, bytes](WebSocketPluginServer& s) { s.handleOversized(generation, connection, bytes); });
  };
  handlers.onClosed = [onMain, generation, backlog = backlog_](ConnectionId connection,
                                                              std::optional<std::string> error) {
    backlog->forget(connection);
    onMain([generation, connection, error = std::move(error)](WebSocketPluginServer& s) {
      s.handleConnectionClosed(generation, connection, error);
    });
  };
  // Refusals are counted, not logged one by one (the first of a period
  // starts its minute).
  auto summarize = [onMain](bool first) {
    if (first) onMain([](WebSocketPluginServer& s) { s.scheduleRefusalSummary(); });
  };
  handlers.onRefused = [summarize, refusals = refusals_](const std::optional<std::string>& origin) {
    summarize(refusals->noteOrigin(origin));
  };
  handlers.onTurnedAway = [summarize, refusals = refusals_] { summarize(refusals->noteTurnedAway()); };
  handlers.onPeerRefused = [summarize, refusals = refusals_](const std::string&,
                                                            const Result<std::optional<uint32_t>>& owner) {
    summarize(refusals->notePeer(owner));
  };

  WebSocketServerOptions options;
  options.port = deps_.port;
  options.interfaces = WebSocketServerOptions::Interfaces::loopback;
  options.acceptOrigin = isAllowedPluginOrigin;
  // Any local user can reach a loopback port; only this user's programs may
  // drive the dictation and read its results.
  options.sameUserOnly = true;
  // Handshake deadlines run on our clock, which tests move themselves.
  options.handshakeTimers = &main_;
  options.maxMessageBytes = kMaxMessageBytes;
  // A client that never reads would make every broadcast pile up for it.
  options.maxPendingSendBytes = kMaxPendingSendBytes;
  // Per connection the caps hold one client; these hold any number of them.
  options.maxConnections = kMaxConnections;
  options.maxUnfinishedBytes = kMaxUnfinishedBytes;
  options.unfinishedMessageTimeout = kUnfinishedMessageTimeout;
  auto made = deps_.makeListener(std::move(options), std::move(handlers));
  if (!made.ok()) {
    pluginLog(LogLevel::ERROR, "Failed to start: " + made.error().message);
    return;
  }
  listener_ = std::move(made).value();
  listener_->start();
  pluginLog(LogLevel::INFO, "Starting on port " + std::to_string(deps_.port) + "...");
}

void WebSocketPluginServer::handleListenerState(uint64_t generation, const WebSocketServer::ListenerEvent& event) {
  if (generation != generation_ || !listener_) return;
  if (event.kind == WebSocketServer::ListenerEvent::Kind::ready) {
    listeningPort_ = event.port;
    isRunning = true;
    pluginLog(LogLevel::INFO, "Ready on port " + std::to_string(event.port));
    return;
  }
  listeningPort_.reset();
  isRunning = false;
  pluginLog(LogLevel::ERROR, "Failed: " + event.message);
  scheduleRestart();
}

void WebSocketPluginServer::scheduleRefusalSummary() {
  std::weak_ptr<WebSocketPluginServer*> weak = alive_;
  refusalSummary_ = main_.postAfter(kRefusalSummaryInterval, [weak] {
    if (auto self = weak.lock()) (*self)->logRefusals();
  });
}

void WebSocketPluginServer::logRefusals() {
  if (auto line = refusals_->takeSummary()) pluginLog(LogLevel::WARN, *line);
}

void WebSocketPluginServer::scheduleRestart() {
  std::weak_ptr<WebSocketPluginServer*> weak = alive_;
  restart_ = main_.postAfter(kRestartDelay, [weak] {
    auto self = weak.lock();
    if (!self) return;
    (*self)->listener_.reset();
    (*self)->start();
  });
}

void WebSocketPluginServer::stop() {
  // NOTE: a restart still pending from a listener failure is dropped, so a
  // stopped server stays stopped.
  restart_.cancel();
  listener_.reset();
  ++generation_;
  refusalSummary_.cancel();
  logRefusals();
  for (const auto& [clientId, connection] : connections_)
    pluginLog(LogLevel::DEBUG, "Closed connection: " + clientId);
  connections_.clear();
  clientOfConnection_.clear();
  broadcaster_.connectionsChanged();
  registeredPlugins_.clear();
  clientPluginNames_.clear();
  chromeExtensionClientId_.reset();
  recordingOwner_.reset();
  ownedRecordingSeen_ = false;
  listeningPort_.reset();
  isRunning = false;
  connectedClients = 0;
  isChromeExtensionConnected = false;
  connectedPluginNames = std::vector<std::string>{};
  pluginLog(LogLevel::INFO, "Stopped");
}

// --- connections ---------------------------------------------------------------

void WebSocketPluginServer::handleNewConnection(uint64_t generation, ConnectionId connection) {
  if (generation != generation_ || !listener_) return;
  const std::string clientId = Uuid::random().uuidString();
  connections_[clientId] = connection;
  clientOfConnection_[connection] = clientId;
  broadcaster_.connectionsChanged();
  connectedClients = static_cast<int>(connections_.size());
  pluginLog(LogLevel::INFO,
            "New connection: " + clientId + " (total: " + std::to_string(connections_.size()) + ")");
  pluginLog(LogLevel::DEBUG, "Connection ready: " + clientId);
  PluginJson payload = PluginJson::object();
  payload["clientId"] = clientId;
  send(makeMessage("connected", std::move(payload)), clientId);
}

void WebSocketPluginServer::handleConnectionClosed(uint64_t generation, ConnectionId connection,
                                                   const std::optional<std::string>& error) {
  if (generation != generation_) return;
  auto it = clientOfConnection_.find(connection);
  if (it == clientOfConnection_.end()) return;
  const std::string clientId = it->second;
  clientOfConnection_.erase(it);
  if (error) pluginLog(LogLevel::ERROR, "Connection failed: " + clientId + " - " + *error);
  else pluginLog(LogLevel::DEBUG, "Connection cancelled: " + clientId);
  removeClient(clientId);
}

void WebSocketPluginServer::handleReceived(uint64_t generation, ConnectionId connection, const std::string& bytes) {
  if (generation != generation_) return;
  auto it = clientOfConnection_.find(connection);
  if (it == clientOfConnection_.end()) return;
  pluginLog(LogLevel::INFO, "Received " + std::to_string(bytes.size()) + " bytes from " + it->second);
  handleMessage(bytes, it->second);
}

void WebSocketPluginServer::handleOversized(uint64_t generation, ConnectionId connection, size_t bytes) {
  if (generation != generation_) return;
  auto it = clientOfConnection_.find(connection);
  if (it == clientOfConnection_.end()) return;
  pluginLog(LogLevel::WARN, "Refused " + std::to_string(bytes) + "-byte message from " + it->second + " (limit " +
                                std::to_string(kMaxMessageBytes) + " bytes)");
  sendError(it->second, "invalid_message", "Could not parse JSON or missing type");
}

void WebSocketPluginServer::handleFlooded(uint64_t generation, ConnectionId connection) {
  if (generation != generation_) return;
  backlog_->refusalSent(connection);
  auto it = clientOfConnection_.find(connection);
  if (it == clientOfConnection_.end()) return;
  pluginLog(LogLevel::WARN, "Dropping messages from " + it->second + ": more than " +
                                std::to_string(kMaxQueuedMessages) + " messages or " +
                                std::to_string(kMaxQueuedBytes) + " bytes waiting");
  sendError(it->second, "too_many_requests", "Too many messages waiting; send fewer at a time");
}

void WebSocketPluginServer::removeClient(const std::string& clientId) {
  connections_.erase(clientId);
  broadcaster_.connectionsChanged();
  connectedClients = static_cast<int>(connections_.size());
  if (auto name = clientPluginNames_.find(clientId); name != clientPluginNames_.end()) {
    const std::string pluginName = name->second;
    clientPluginNames_.erase(name);
    releasePluginName(pluginName, clientId);
  }
  if (chromeExtensionClientId_ == clientId) {
    chromeExtensionClientId_.reset();
    isChromeExtensionConnected = false;
    pluginLog(LogLevel::INFO, "Chrome extension disconnected");
  }
  if (recordingOwner_ == clientId) ownerDisconnected();
  if (deps_.router) deps_.router->clientRemoved(clientId);
  pluginLog(LogLevel::INFO,
            "Client removed: " + clientId + " (remaining: " + std::to_string(connections_.size()) + ")");
}

// --- envelope ------------------------------------------------------------------

PluginJson WebSocketPluginServer::makeMessage(const std::string& type, PluginJson payload) {
  PluginJson message = PluginJson::object();
  message["id"] = Uuid::random().uuidString();
  message["type"] = type;
  message["payload"] = payload.is_object() ? std::move(payload) : PluginJson::object();
  return message;
}

void WebSocketPluginServer::send(const PluginJson& message, const std::string& clientId) {
  if (!connections_.contains(clientId) || !listener_) {
    pluginLog(LogLevel::WARN, "Cannot send to " + clientId + " - not connected");
    return;
  }
  if (std::optional<std::string> bytes = serialized(message)) sendBytes(clientId, std::move(*bytes), typeOf(message));
}

void WebSocketPluginServer::sendBytes(const std::string& clientId, std::string bytes, const std::string& type) {
  auto it = connections_.find(clientId);
  if (it == connections_.end() || !listener_) {
    pluginLog(LogLevel::WARN, "Cannot send to " + clientId + " - not connected");
    return;
  }
  pluginLog(LogLevel::DEBUG, "Sending " + std::to_string(bytes.size()) + " bytes to " + clientId + ", type=" + peerText(type));
  listener_->send(it->second, std::move(bytes), [clientId, type](Status outcome) {
    if (outcome.ok()) pluginLog(LogLevel::DEBUG, "Send completed to " + clientId + ", type=" + peerText(type));
    else pluginLog(LogLevel::ERROR, "Send error to " + clientId + ": " + outcome.error().message);
  });
}

void WebSocketPluginServer::broadcast(const PluginJson& message) { broadcaster_.broadcast(message); }

void WebSocketPluginServer::sendError(const std::string& clientId, const std::string& code,
                                      const std::string& message) {
  PluginJson payload = PluginJson::object();
  payload["code"] = code;
  payload["message"] = message;
  send(makeMessage("error", std::move(payload)), clientId);
}

void WebSocketPluginServer::handleMessage(const std::string& bytes, const std::string& clientId) {
  const bool utf8 = isValidUtf8(bytes);
  if (utf8) pluginLog(LogLevel::DEBUG, "Raw message from " + clientId + ": " + preview(bytes, kRawLogCharacters));
  std::optional<PluginJson> parsed = utf8 ? parseJson(bytes) : std::nullopt;
  if (!parsed || !parsed->is_object() || !parsed->contains("type") || !(*parsed)["type"].is_string()) {
    sendError(clientId, "invalid_message", "Could not parse JSON or missing type");
    return;
  }
  const PluginJson& message = *parsed;
  const std::string type = message["type"].get<std::string>();
  const PluginJson payload =
      message.contains("payload") && message["payload"].is_object() ? message["payload"] : PluginJson::object();
  pluginLog(LogLevel::INFO, "Parsed message from " + clientId + ": type=" + peerText(type) + ", payloadKeys=" + keyList(payload));

  if (type == "ping") return handlePing(clientId);
  if (type == "get_status") return handleGetStatus(clientId);
  if (type == "start_recording") return handleStartRecording(clientId);
  if (type == "stop_recording") return handleStopRecording(clientId);
  if (type == "register") return handleRegister(clientId, payload);
  if (type == "set_mode") return handleSetMode(clientId, payload);
  if (deps_.router && deps_.router->route(clientId, type, payload, message)) return;
  routeToClaudeCodePlugin(clientId, type, message);
}

std::string WebSocketPluginServer::keyList(const PluginJson& object) {
  std::string out = "[";
  size_t listed = 0;
  for (const auto& [key, value] : object.items()) {
    if (listed == kListedKeys) {
      out += ", ... (" + std::to_string(object.size()) + " keys)";
      break;
    }
    if (listed++ > 0) out += ", ";
    out += "\"" + peerText(key) + "\"";
  }
  return out + "]";
}

bool WebSocketPluginServer::isProtocolType(const std::string& type) {
  static const std::set<std::string, std::less<>> kTypes = {
      "connected", "error", "ping", "get_status", "start_recording", "stop_recording", "register", "set_mode",
      "pong", "status", "registered", "recording_started", "recording_stopped", "recording_cancelled",
      "transcription", "transcription_error", "state_changed", "intermediate_text", "intermediate_entities",
      "mode_changed", "transcription_complete", "meeting_transcript_complete", "get_recent_entities",
      "extract_entities", "classify_text", "extract_relations", "extract_structured", "recent_entities",
      "extract_entities_result", "classify_text_result", "extract_relations_result", "extract_structured_result",
      "google_search", "ask_chatgpt", "google_search_response", "ask_chatgpt_response", "google_search_error",
      "ask_chatgpt_error", "google_search_result", "ask_chatgpt_result"};
  return kTypes.contains(type);
}

void WebSocketPluginServer::routeToClaudeCodePlugin(const std::string& clientId, const std::string& type,
                                                    const PluginJson& message) {
  if (isProtocolType(type)) {
    pluginLog(LogLevel::WARN, "Dropped " + peerText(type) + " from " + clientId + " - not passed on between clients");
    return;
  }
  if (!type.starts_with("CLAUDE_")) {
    broadcast(message);
    return;
  }
  if (!pluginNameOf(clientId)) {
    pluginLog(LogLevel::WARN, "Dropped " + peerText(type) + " from " + clientId + " - the client is not registered");
    return;
  }
  if (auto plugin = clientIdForPlugin("claude_code")) {
    send(message, *plugin);
    pluginLog(LogLevel::DEBUG, "Routed " + peerText(type) + " to claude_code plugin");
  } else {
    pluginLog(LogLevel::DEBUG, peerText(type) + " dropped - no claude_code plugin");
  }
}

void WebSocketPluginServer::forwardFromRelay(const PluginJson& message) {
  const std::string type =
      message.is_object() && message.contains("type") && message["type"].is_string() ? message["type"].get<std::string>()
                                                                                      : "unknown";
  if (auto plugin = clientIdForPlugin("claude_code")) {
    send(message, *plugin);
    pluginLog(LogLevel::DEBUG, "Forwarded " + peerText(type) + " from Cloudflare to claude_code plugin");
  } else {
    pluginLog(LogLevel::WARN, "Cannot forward " + peerText(type) + " - claude_code plugin not connected");
  }
}

void WebSocketPluginServer::sendGoogleSearch(const std::string& query) {
  if (deps_.router) deps_.router->uiRequest("google_search", query);
}

void WebSocketPluginServer::askChatGPT(const std::string& question) {
  if (deps_.router) deps_.router->uiRequest("ask_chatgpt", question);
}

std::optional<std::string> WebSocketPluginServer::clientIdForPlugin(const std::string& pluginName) const {
  auto it = registeredPlugins_.find(pluginName);
  if (it == registeredPlugins_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> WebSocketPluginServer::pluginNameOf(const std::string& clientId) const {
  auto it = clientPluginNames_.find(clientId);
  if (it == clientPluginNames_.end()) return std::nullopt;
  return it->second;
}

// --- recording control -----------------------------------------------------------

void WebSocketPluginServer::handlePing(const std::string& clientId) { send(makeMessage("pong"), clientId); }

void WebSocketPluginServer::handleGetStatus(const std::string& clientId) {
  PluginJson payload = PluginJson::object();
  payload["isRecording"] = recordingOwner_.has_value();
  payload["recordingOwner"] = recordingOwner_ ? PluginJson(*recordingOwner_) : PluginJson(nullptr);
  payload["connectedClients"] = connectedClients.get();
  payload["chromeExtensionConnected"] = chromeExtensionClientId_.has_value();
  PluginJson names = PluginJson::array();
  for (const auto& [name, client] : registeredPlugins_) names.push_back(name);
  payload["registeredPlugins"] = std::move(names);
  send(makeMessage("status", std::move(payload)), clientId);
}

void WebSocketPluginServer::handleStartRecording(const std::string& clientId) {
  // NOTE: a refused start leaves the polling alone: it awaits the answer of
  // the dictation still running.
  PluginApplication* app = application();
  if (!app) return sendError(clientId, "app_not_ready", "App not initialized");
  if (app->recordingState().phase == PluginApplication::Phase::recording) {
    if (recordingOwner_)
      return sendError(clientId, "recording_in_progress",
                       "Another plugin client is recording (owner: " + *recordingOwner_ + ")");
    return sendError(clientId, "recording_in_progress", "Recording already in progress via app");
  }
  // A second recording while the last one is still being started or
  // transcribed would take over its history row and its result.
  if (auto refusal = app->startRefusal()) return sendError(clientId, "recording_in_progress", *refusal);
  settleTranscriptionPolling();
  recordingOwner_ = clientId;
  ownedRecordingSeen_ = false;
  app->startRecording();
  pluginLog(LogLevel::INFO, "Recording started by plugin: " + clientId);
  PluginJson payload = PluginJson::object();
  payload["startedBy"] = clientId;
  broadcast(makeMessage("recording_started", std::move(payload)));
}

void WebSocketPluginServer::handleStopRecording(const std::string& clientId) {
  PluginApplication* app = application();
  if (!app) return sendError(clientId, "app_not_ready", "App not initialized");
  if (app->recordingState().phase != PluginApplication::Phase::recording)
    return sendError(clientId, "not_recording", "No recording in progress");
  recordingOwner_.reset();
  ownedRecordingSeen_ = false;
  app->stopRecording();
  pluginLog(LogLevel::INFO, "Recording stopped by plugin: " + clientId);
  PluginJson payload = PluginJson::object();
  payload["stoppedBy"] = clientId;
  broadcast(makeMessage("recording_stopped", std::move(payload)));
  startTranscriptionPolling();
}

void WebSocketPluginServer::handleRegister(const std::string& clientId, const PluginJson& payload) {
  const std::string clientType = payload.contains("clientType") && payload["clientType"].is_string()
                                     ? payload["clientType"].get<std::string>()
                                     : "generic";
  std::optional<std::string> pluginName;
  if (payload.contains("pluginName") && payload["pluginName"].is_string())
    pluginName = payload["pluginName"].get<std::string>();
  if (pluginName) {
    // A name maps to exactly one client, the one that took it last: this
    // client's earlier name is released, and the name's earlier holder
    // loses it (its later removal must not take it from this client).
    if (auto earlier = clientPluginNames_.find(clientId);
        earlier != clientPluginNames_.end() && earlier->second != *pluginName) {
      const std::string earlierName = earlier->second;
      clientPluginNames_.erase(earlier);
      releasePluginName(earlierName, clientId);
    }
    if (auto holder = registeredPlugins_.find(*pluginName);
        holder != registeredPlugins_.end() && holder->second != clientId)
      clientPluginNames_.erase(holder->second);
    registeredPlugins_[*pluginName] = clientId;
    clientPluginNames_[clientId] = *pluginName;
    publishPluginNames();
    pluginLog(LogLevel::INFO, "Plugin registered: " + peerText(*pluginName) + " -> " + clientId);
  }
  if (clientType == "chrome_extension") {
    chromeExtensionClientId_ = clientId;
    isChromeExtensionConnected = true;
    pluginLog(LogLevel::INFO, "Chrome extension registered: " + clientId);
  }
  PluginJson reply = PluginJson::object();
  reply["clientId"] = clientId;
  reply["clientType"] = clientType;
  reply["pluginName"] = pluginName ? PluginJson(*pluginName) : PluginJson(nullptr);
  send(makeMessage("registered", std::move(reply)), clientId);
}

void WebSocketPluginServer::handleSetMode(const std::string& clientId, const PluginJson& payload) {
  const std::string mode =
      payload.contains("mode") && payload["mode"].is_string() ? payload["mode"].get<std::string>() : std::string();
  if (mode != "meeting" && mode != "solo")
    return sendError(clientId, "invalid_mode", "mode must be \"meeting\" or \"solo\"");
  PluginApplication* app = application();
  if (!app) return sendError(clientId, "app_not_ready", "App not initialized");
  if (mode == "meeting") app->enableMeetingMode();
  else app->disableMeetingMode();
  pluginLog(LogLevel::INFO, "Mode set to " + mode + " by " + clientId);
}

void WebSocketPluginServer::releasePluginName(const std::string& pluginName, const std::string& clientId) {
  auto it = registeredPlugins_.find(pluginName);
  if (it == registeredPlugins_.end() || it->second != clientId) return;
  registeredPlugins_.erase(it);
  publishPluginNames();
  pluginLog(LogLevel::INFO, "Plugin unregistered: " + peerText(pluginName));
}

void WebSocketPluginServer::publishPluginNames() {
  std::vector<std::string> names;
  for (const auto& [name, client] : registeredPlugins_) names.push_back(name);
  connectedPluginNames = std::move(names);
}

void WebSocketPluginServer::ownerDisconnected() {
  recordingOwner_.reset();
  ownedRecordingSeen_ = false;
  if (PluginApplication* app = application()) {
    app->cancelRecording();
    pluginLog(LogLevel::INFO, "Recording cancelled");
  }
  PluginJson payload = PluginJson::object();
  payload["reason"] = "owner_disconnected";
  broadcast(makeMessage("recording_cancelled", std::move(payload)));
}

void WebSocketPluginServer::cancelTranscriptionPolling() {
  awaitedOutcome_.reset();
  if (!pollTimer_) return;
  pollTimer_->cancel();
  pollTimer_.reset();
  pluginLog(LogLevel::DEBUG, "Transcription polling cancelled");
}

void WebSocketPluginServer::startTranscriptionPolling() {
  if (!application()) return;
  cancelTranscriptionPolling();
  std::weak_ptr<WebSocketPluginServer*> weak = alive_;
  pollTimer_ = main_.postAfter(kPollInterval, [weak] {
    if (auto self = weak.lock()) (*self)->pollTranscription();
  });
}

void WebSocketPluginServer::settleTranscriptionPolling() {
  if (!pollTimer_) return;
  pollTimer_->cancel();  // this poll takes its place
  pollTranscription();
  cancelTranscriptionPolling();
}

void WebSocketPluginServer::pollTranscription() {
  pollTimer_.reset();
  const std::optional<AwaitedOutcome> told = std::exchange(awaitedOutcome_, std::nullopt);
  PluginApplication* app = application();
  if (!app) return;
  const PluginApplication::RecordingSnapshot state = told ? told->state : app->recordingState();
  switch (state.phase) {
    case PluginApplication::Phase::done: {
      PluginJson payload = PluginJson::object();
      payload["text"] = state.text;
      payload["originalText"] = told ? told->originalText : app->originalTranscription();
      payload["isFinal"] = true;
      broadcast(makeMessage("transcription", std::move(payload)));
      pluginLog(LogLevel::INFO, "Transcription sent: " + privateText(state.text, 50, "'", "...'"));
      return;
    }
    case PluginApplication::Phase::error: {
      PluginJson payload = PluginJson::object();
      payload["error"] = state.text;
      broadcast(makeMessage("transcription_error", std::move(payload)));
      pluginLog(LogLevel::ERROR, "Transcription error: " + state.text);
      return;
    }
    case PluginApplication::Phase::idle:
      return;
    default:
      break;
  }
  // Still running, however long it takes: a slow dictation is not a failed one.
  std::weak_ptr<WebSocketPluginServer*> weak = alive_;
  pollTimer_ = main_.postAfter(kPollInterval, [weak] {
    if (auto self = weak.lock()) (*self)->pollTranscription();
  });
}

// --- broadcasts ------------------------------------------------------------------

void WebSocketPluginServer::broadcastStateChanged(const std::string& state, const std::optional<std::string>& error,
                                                  const std::string& audioType,
                                                  const std::optional<std::string>& recordingId) {
  // The first end the application tells while the polling waits is the
  // stopped dictation's outcome, whatever the state is by the next poll.
  if (pollTimer_ && !awaitedOutcome_ && audioType == "mic" &&
      (state == "done" || state == "error" || state == "idle")) {
    PluginApplication* app = application();
    AwaitedOutcome outcome;
    if (state == "done") {
      outcome.state = {PluginApplication::Phase::done, app ? app->recordingState().text : std::string()};
      outcome.originalText = app ? app->originalTranscription() : std::string();
    } else if (state == "error") {
      outcome.state = {PluginApplication::Phase::error, error.value_or(std::string())};
    }
    awaitedOutcome_ = std::move(outcome);
  }
  // NOTE: a plugin's ownership ends with the recording it started, however
  // that recording ends, so a stale owner's disconnection never cancels a
  // later recording that someone else started.
  if (recordingOwner_ && audioType == "mic") {
    if (state == "recording") {
      ownedRecordingSeen_ = true;
    } else if (ownedRecordingSeen_ || state == "error") {
      pluginLog(LogLevel::INFO, "Recording ownership ended: " + *recordingOwner_);
      recordingOwner_.reset();
      ownedRecordingSeen_ = false;
    }
  }
  broadcaster_.broadcastStateChanged(state, error, audioType, recordingId);
}

void WebSocketPluginServer::broadcastIntermediateText(
    const std::string& text, const std::string& audioType, std::optional<int64_t> speechStartMs,
    std::optional<int64_t> speechEndMs, std::optional<int> speakerIndex,
    const std::optional<std::vector<SpeakerTimelineEntry>>& speakerTimeline,
    const std::optional<std::string>& recordingId) {
  broadcaster_.broadcastIntermediateText(text, audioType, speechStartMs, speechEndMs, speakerIndex, speakerTimeline,
                                         recordingId);
}

void WebSocketPluginServer::broadcastModeChanged(const std::string& mode) { broadcaster_.broadcastModeChanged(mode); }

void WebSocketPluginServer::broadcastTranscriptionComplete(const std::string& text, std::optional<double> duration,
                                                           const std::string& audioType,
                                                           const std::optional<std::string>& recordingId) {
  broadcaster_.broadcastTranscriptionComplete(text, duration, audioType, recordingId);
}

void WebSocketPluginServer::broadcastMeetingTranscriptComplete(const std::vector<PluginMeetingSegment>& segments,
                                                               const std::optional<std::string>& recordingId,
                                                               double duration) {
  broadcaster_.broadcastMeetingTranscriptComplete(segments, recordingId, duration);
}

}  // namespace voxlet
