#include "plugins/claude_code_web_socket_client.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <limits>

#include "platform/base64.h"
#include "platform/graphemes.h"
#include "platform/log.h"
#include "platform/log_level.h"
#include "platform/utf8.h"
#include "platform/uuid.h"
#include "platform/async/task.h"
#include "streaming/remote_audio_decoding.h"

namespace voxlet {

namespace {

std::atomic<ClaudeCodeWebSocketClient*> gShared{nullptr};

// Forwarded messages are re-serialised, recursively: nesting is bounded.
constexpr int kMaxJsonDepth = 64;

void relayLog(LogLevel level, const std::string& message) { log(level, LogCategory::ClaudeCode, message); }

std::optional<PluginJson> parseJson(const std::string& text) {
  bool tooDeep = false;
  PluginJson::parser_callback_t limitDepth = [&tooDeep](int depth, PluginJson::parse_event_t event, PluginJson&) {
    if ((event == PluginJson::parse_event_t::object_start || event == PluginJson::parse_event_t::array_start) &&
        depth > kMaxJsonDepth) {
      tooDeep = true;
      return false;
    }
    return true;
  };
  PluginJson parsed = PluginJson::parse(text, limitDepth, false);
  if (tooDeep || parsed.is_discarded()) return std::nullopt;
  return parsed;
}

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 in dotted decimal.
  if (host.substr(0, 4) != "127.") return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return dots == 3;
}

std::optional<std::string> stringMember(const PluginJson& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Result<std::string> relayBaseUrl(std::string_view hostSetting) {
  std::string_view value = hostSetting;
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) value.remove_prefix(1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
  if (value.empty()) return Error("The relay host is not set.");
  std::string scheme = "wss";
  if (const size_t sep = value.find("://"); sep != std::string_view::npos) {
    scheme = std::string(value.substr(0, sep));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    value.remove_prefix(sep + 3);
  }
  while (!value.empty() && value.back() == '/') value.remove_suffix(1);
  if (value.empty()) return Error("The relay host is not set.");
  for (char c : value) {
    const bool allowed = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
                         c == '[' || c == ']' || c == '_';
    if (!allowed) return Error("The relay host is not a host name: " + std::string(hostSetting));
  }
  // The host without the port.
  std::string_view host = value;
  if (host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return Error("The relay host is not a host name: " + std::string(hostSetting));
    host = host.substr(0, close + 1);
  } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host.empty()) return Error("The relay host is not a host name: " + std::string(hostSetting));
  if (scheme == "ws") {
    if (!isLoopbackHost(host)) return Error("Unencrypted relay connections are allowed to loopback hosts only.");
  } else if (scheme != "wss") {
    return Error("The relay address must use wss: " + std::string(hostSetting));
  }
  return scheme + "://" + std::string(value) + "/websocket";
}

std::string percentEncodeQueryValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string iso8601(WallTime time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(time));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

// Shared by the socket's network thread, which enters each message before
// posting it, and the main thread, whose handling leaves it.
class ClaudeCodeWebSocketClient::InboundGate {
 public:
  InboundGate(size_t maxMessages, size_t maxBytes) : maxMessages_(std::max<size_t>(maxMessages, 1)), maxBytes_(maxBytes) {}

  // One message's share, given back when the last holder lets go.
  struct Held {
    Held(std::shared_ptr<InboundGate> g, size_t n) : gate(std::move(g)), bytes(n) {}
    ~Held() { gate->leave(bytes); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    std::shared_ptr<InboundGate> gate;
    size_t bytes;
  };

  // Network thread: waits for room; false once the gate is closed.
  bool enter(size_t bytes) {
    std::unique_lock lock(mutex_);
    const auto room = [&] {
      return closed_ || state_.messages == 0 ||
             (state_.messages < maxMessages_ && state_.bytes + bytes <= maxBytes_);
    };
    if (!room()) {
      state_.readerWaiting = true;
      roomed_.wait(lock, room);
      state_.readerWaiting = false;
    }
    if (closed_) return false;
    ++state_.messages;
    state_.bytes += bytes;
    state_.peakMessages = std::max(state_.peakMessages, state_.messages);
    state_.peakBytes = std::max(state_.peakBytes, state_.bytes);
    return true;
  }

  // Lets a waiting reader go; it drops what it holds, and what comes later.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    roomed_.notify_all();
  }

  InboundState state() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

 private:
  void leave(size_t bytes) {
    std::lock_guard lock(mutex_);
    state_.messages -= std::min<size_t>(state_.messages, 1);
    state_.bytes -= std::min(state_.bytes, bytes);
    roomed_.notify_all();
  }

  const size_t maxMessages_;
  const size_t maxBytes_;
  mutable std::mutex mutex_;
  std::condition_variable roomed_;
  InboundState state_;  // guarded by mutex_
  bool closed_ = false;  // guarded by mutex_
};

ClaudeCodeWebSocketClient* ClaudeCodeWebSocketClient::shared() { return gShared.load(); }
void ClaudeCodeWebSocketClient::setShared(ClaudeCodeWebSocketClient* client) { gShared.store(client); }

ClaudeCodeWebSocketClient::ClaudeCodeWebSocketClient(RelayClientDependencies deps)
    : deps_(std::move(deps)), main_(*deps_.main), alive_(std::make_shared<ClaudeCodeWebSocketClient*>(this)) {}

ClaudeCodeWebSocketClient::~ClaudeCodeWebSocketClient() {
  reconnectTimer_.cancel();
  cancelConnectionTimers();
  *alive_ = nullptr;
  closeInbound();
  socket_.reset();
  if (deps_.service) {
    deps_.service->onNewMessage = nullptr;
    deps_.service->onAgentsChanged = nullptr;
    deps_.service->onScreenUpdate = nullptr;
  }
  if (deps_.remoteSessions) {
    deps_.remoteSessions->setOnTranscriptionResult(nullptr);
    deps_.remoteSessions->setOnQueueStatusChanged(nullptr);
  }
}

void ClaudeCodeWebSocketClient::later(std::function<void()> work) {
  std::weak_ptr<ClaudeCodeWebSocketClient*> weak = alive_;
  // The message being handled still counts until this work has run.
  main_.post([weak, work = std::move(work), held = handling_] {
    auto alive = weak.lock();
    if (alive && *alive) work();
  });
}

void ClaudeCodeWebSocketClient::closeInbound() {
  // Before the socket goes: its destructor waits for a reader that may wait here.
  if (inbound_) inbound_->close();
}

ClaudeCodeWebSocketClient::InboundState ClaudeCodeWebSocketClient::inboundState() const {
  return inbound_ ? inbound_->state() : InboundState{};
}

void ClaudeCodeWebSocketClient::setupCallbacks() {
  std::weak_ptr<ClaudeCodeWebSocketClient*> weak = alive_;
  auto with = [weak](auto fn) {
    return [weak, fn](auto&&... args) {
      auto alive = weak.lock();
      if (alive && *alive) fn(**alive, args...);
    };
  };
  if (deps_.service) {
    deps_.service->onNewMessage = with([](ClaudeCodeWebSocketClient& c, const ClaudeSessionMessage& m,
                                          const std::string& agentId) { c.sendClaudeMessage(m, agentId); });
    deps_.service->onAgentsChanged =
        with([](ClaudeCodeWebSocketClient& c, const std::vector<ClaudeAgent>& agents) { c.sendAgents(agents); });
    deps_.service->onScreenUpdate = with([](ClaudeCodeWebSocketClient& c, const std::string& screen,
                                            const std::string& agentId, int cols, int rows) {
      c.sendScreen(screen, agentId, cols, rows);
    });
  }
  if (deps_.remoteSessions) {
    deps_.remoteSessions->setOnTranscriptionResult(
        [weak](const std::string& deviceId, const std::string& text, bool isFinal,
               const std::optional<std::string>& error) {
          auto alive = weak.lock();
          if (!alive || !*alive) return RemoteTranscriptionSessions::ResultDelivery::held;
          return (*alive)->sendTranscription(deviceId, text, isFinal, error);
        });
    deps_.remoteSessions->setOnQueueStatusChanged(
        with([](ClaudeCodeWebSocketClient& c, const std::string& deviceId, int position) {
          c.sendQueueStatus(deviceId, position);
        }));
    deps_.remoteSessions->setOnSessionRefused(
        with([](ClaudeCodeWebSocketClient& c, const std::string& deviceId, const std::string& reason) {
          c.sendSessionRefused(deviceId, reason);
        }));
  }
}

// ----- connection -----

void ClaudeCodeWebSocketClient::connect() {
  VOXLET_DCHECK_ON(main_);
  if (projectId.empty()) {
    connectionError = std::optional<std::string>("projectId required");
    return;
  }
  if (relayHost.empty()) {
    connectionError = std::optional<std::string>("relay host required");
    return;
  }
  Result<std::string> base = relayBaseUrl(relayHost);
  if (!base) {
    relayLog(LogLevel::WARN, "Cannot connect to the relay: " + base.error().message);
    return;
  }
  // A connect replaces whatever was pending or open.
  reconnectTimer_.cancel();
  reconnectPending_ = false;
  dropSocket();

  const std::string url = *base + "?projectId=" + percentEncodeQueryValue(projectId) +
                          "&type=" + percentEncodeQueryValue(clientType);
  // The query carries the pairing id: it stays out of the log.
  relayLog(LogLevel::INFO, "Connecting to WebSocket: " + *base);

  const uint64_t generation = ++generation_;
  std::weak_ptr<ClaudeCodeWebSocketClient*> weak = alive_;
  MainExecutor* main = &main_;
  auto onMain = [weak, main](auto fn) {
    main->post([weak, fn = std::move(fn)]() mutable {
      auto alive = weak.lock();
      if (alive && *alive) fn(**alive);
    });
  };
  WebSocketClient::Handlers handlers;
  handlers.onOpen = [onMain, generation] {
    onMain([generation](ClaudeCodeWebSocketClient& c) { c.handleOpen(generation); });
  };
  inbound_ = std::make_shared<InboundGate>(deps_.maxInboundWaitingMessages, deps_.maxInboundWaitingBytes);
  handlers.onMessage = [onMain, generation, gate = inbound_](std::string bytes, bool binary) {
    if (!gate->enter(bytes.size())) return;
    auto held = std::make_shared<InboundGate::Held>(gate, bytes.size());
    onMain([generation, bytes = std::move(bytes), binary, held = std::move(held)](ClaudeCodeWebSocketClient& c) mutable {
      c.handling_ = std::move(held);
      c.handleReceived(generation, std::move(bytes), binary);
      c.handling_.reset();
    });
  };
  handlers.onPong = [onMain, generation] {
    onMain([generation](ClaudeCodeWebSocketClient& c) { c.handlePong(generation); });
  };
  handlers.onClosed = [onMain, generation](WebSocketClient::Closure closure) {
    onMain([generation, closure = std::move(closure)](ClaudeCodeWebSocketClient& c) {
      c.handleClose(generation, closure);
    });
  };
  WebSocketClientOptions options;
  options.url = url;
  options.trustedCertificates = deps_.trustedCertificates;
  auto made = deps_.makeSocket(std::move(options), std::move(handlers));
  if (!made) {
    relayLog(LogLevel::ERROR, "WebSocket error: " + made.error().message);
    scheduleReconnect();
    return;
  }
  socket_ = std::move(made).value();
  socket_->open();
  std::weak_ptr<ClaudeCodeWebSocketClient*> weakSelf = alive_;
  handshakeTimer_ = main_.postAfter(kHandshakeTimeout, [weakSelf, generation] {
    auto alive = weakSelf.lock();
    if (!alive || !*alive || (*alive)->generation_ != generation || (*alive)->isConnected.get()) return;
    (*alive)->abandonSocket("The relay did not complete the handshake in " +
                            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kHandshakeTimeout).count()) +
                            " s.");
  });
}

void ClaudeCodeWebSocketClient::cancelConnectionTimers() {
  handshakeTimer_.cancel();
  keepAliveTimer_.cancel();
  stableTimer_.cancel();
}

void ClaudeCodeWebSocketClient::abandonSocket(const std::string& why) {
  if (!socket_) return;
  relayLog(LogLevel::ERROR, "WebSocket error: " + why);
  ++generation_;  // the dropped socket's late events are ignored
  dropSocket();
  scheduleReconnect();
}

void ClaudeCodeWebSocketClient::scheduleKeepAlive() {
  if (deps_.keepAliveInterval <= Duration::zero()) return;
  std::weak_ptr<ClaudeCodeWebSocketClient*> weak = alive_;
  const uint64_t generation = generation_;
  keepAliveTimer_ = main_.postAfter(deps_.keepAliveInterval, [weak, generation] {
    auto alive = weak.lock();
    if (!alive || !*alive) return;
    ClaudeCodeWebSocketClient& self = **alive;
    if (self.generation_ != generation || !self.socket_) return;
    if (!self.heardSincePing_) return self.abandonSocket("The relay stopped answering.");
    self.heardSincePing_ = false;
    self.socket_->ping();
    self.scheduleKeepAlive();
  });
}

void ClaudeCodeWebSocketClient::handlePong(uint64_t generation) {
  if (generation == generation_) heardSincePing_ = true;
}

void ClaudeCodeWebSocketClient::dropSocket() {
  cancelConnectionTimers();
  queued_.clear();
  closeInbound();
  for (HeldResult& result : held_) result.inFlight = false;
  if (!socket_) return;
  socket_.reset();  // aborts; its late events carry an old generation
  if (isConnected.get()) isConnected = false;
}

double ClaudeCodeWebSocketClient::reconnectDelay(int attempts) {
  // 2^attempts, capped before it could overflow.
  if (attempts < 0) return initialReconnectDelay;
  if (attempts >= 6) return maxReconnectDelay;
  return std::min(maxReconnectDelay, initialReconnectDelay * static_cast<double>(1 << attempts));
}

void ClaudeCodeWebSocketClient::handleOpen(uint64_t generation) {
  if (generation != generation_) return;
  relayLog(LogLevel::INFO, "WebSocket connection opened");
  handshakeTimer_.cancel();
  isConnected = true;
  connectionError = std::nullopt;
  // The back-off starts over only for a connection that proved stable.
  std::weak_ptr<ClaudeCodeWebSocketClient*> weak = alive_;
  stableTimer_ = main_.postAfter(kStableConnection, [weak, generation] {
    auto alive = weak.lock();
    if (alive && *alive && (*alive)->generation_ == generation) (*alive)->reconnectAttempts_ = 0;
  });
  heardSincePing_ = true;
  scheduleKeepAlive();
  for (auto& [type, text] : std::exchange(queued_, {})) sendText(std::move(text));
  if (!held_.empty())
    relayLog(LogLevel::INFO, "Sending " + std::to_string(held_.size()) + " kept remote result(s) to the relay");
  sendHeldResults();
}

void ClaudeCodeWebSocketClient::handleReceived(uint64_t generation, std::string bytes, bool binary) {
  if (generation != generation_) return;
  heardSincePing_ = true;
  if (binary && !isValidUtf8(bytes)) return;
  handleIncomingMessage(bytes);
}

void ClaudeCodeWebSocketClient::handleClose(uint64_t generation, const WebSocketClient::Closure& closure) {
  if (generation != generation_) return;
  if (closure.error) relayLog(LogLevel::ERROR, "WebSocket error: " + *closure.error);
  else relayLog(LogLevel::INFO, "WebSocket closed with code: " + std::to_string(closure.code));
  // The socket has ended; it is released here, on the main thread.
  cancelConnectionTimers();
  queued_.clear();
  closeInbound();
  socket_.reset();
  // A send whose completion has not come back is not known to have gone out.
  for (HeldResult& result : held_) result.inFlight = false;
  isConnected = false;
  scheduleReconnect();
}

void ClaudeCodeWebSocketClient::scheduleReconnect() {
  if (!shouldReconnect || reconnectPending_) return;
  const double delay = reconnectDelay(reconnectAttempts_);
  if (reconnectAttempts_ < std::numeric_limits<int>::max()) ++reconnectAttempts_;
  if (reconnectAttempts_ < 6 || reconnectAttempts_ % 10 == 0)
    relayLog(LogLevel::INFO, "Reconnecting in " + formatFixed(delay, 1) + "s (attempt " +
                                 std::to_string(reconnectAttempts_) + ")");
  reconnectPending_ = true;
  std::weak_ptr<ClaudeCodeWebSocketClient*> weak = alive_;
  reconnectTimer_ = main_.postAfter(fromSeconds(delay), [weak] {
    auto alive = weak.lock();
    if (!alive || !*alive) return;
    (*alive)->reconnectPending_ = false;
    (*alive)->connect();
  });
}

// ----- sending -----

nlohmann::json ClaudeCodeWebSocketClient::envelope(const std::string& type, nlohmann::json payload) const {
  return {{"id", Uuid::random().uuidString()},
          {"type", type},
          {"from", {{"type", clientType}}},
          {"payload", std::move(payload)}};
}

void ClaudeCodeWebSocketClient::send(const nlohmann::json& message) {
  std::string text;
  try {
    text = message.dump();
  } catch (const nlohmann::json::exception&) {
    auto type = message.is_object() ? message.find("type") : message.end();
    const bool hasType = message.is_object() && type != message.end() && type->is_string();
    relayLog(LogLevel::ERROR,
             "JSON serialization failed for message type: " + (hasType ? type->get<std::string>() : "unknown"));
    return;
  }
  if (!socket_) return;
  if (!isConnected.get()) {
    auto type = message.find("type");
    queueUntilOpen(type != message.end() && type->is_string() ? type->get<std::string>() : "", std::move(text));
    return;
  }
  sendText(std::move(text));
}

void ClaudeCodeWebSocketClient::queueUntilOpen(const std::string& type, std::string text) {
  if (queued_.size() >= kMaxQueuedMessages) {
    // A newer screen supersedes an older one; other messages go only when
    // nothing else can make room.
    auto oldestScreen = std::find_if(queued_.begin(), queued_.end(),
                                     [](const auto& entry) { return entry.first == "CLAUDE_SCREEN"; });
    queued_.erase(oldestScreen != queued_.end() ? oldestScreen : queued_.begin());
  }
  queued_.emplace_back(type, std::move(text));
}

void ClaudeCodeWebSocketClient::sendText(std::string text) {
  std::weak_ptr<ClaudeCodeWebSocketClient*> weak = alive_;
  MainExecutor* main = &main_;
  socket_->sendText(std::move(text), [weak, main](Status status) {
    if (status.ok()) return;
    std::string description = status.error().message;
    main->post([weak, description] {
      auto alive = weak.lock();
      if (alive && *alive) relayLog(LogLevel::ERROR, "WebSocket send error: " + description);
    });
  });
}

nlohmann::json ClaudeCodeWebSocketClient::agentDictionary(const ClaudeAgent& agent) {
  return {{"id", agent.id},
          {"agentType", rawValue(agent.agentType)},
          {"workingDirectory", agent.workingDirectory},
          {"projectName", agent.projectName},
          {"tty", agent.tty},
          {"sessionFile", agent.sessionFile.value_or("")},
          {"canSendInput", agent.canSendInput}};
}

nlohmann::json ClaudeCodeWebSocketClient::messageDictionary(const ClaudeSessionMessage& message) {
  return {{"id", message.id},
          {"timestamp", iso8601(message.timestamp)},
          {"type", message.type},
          {"content", message.content},
          {"toolName", message.toolName.value_or("")},
          {"isError", message.isError},
          {"gitBranch", message.gitBranch.value_or("")}};
}

void ClaudeCodeWebSocketClient::sendAgents(const std::vector<ClaudeAgent>& agents) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& agent : agents) list.push_back(agentDictionary(agent));
  send(envelope("CLAUDE_AGENTS", {{"agents", std::move(list)}}));
}

void ClaudeCodeWebSocketClient::sendClaudeMessage(const ClaudeSessionMessage& message, const std::string& agentId) {
  send(envelope("CLAUDE_MESSAGE", {{"agentId", agentId}, {"message", messageDictionary(message)}}));
}

void ClaudeCodeWebSocketClient::sendScreen(const std::string& screen, const std::string& agentId, int cols,
                                           int rows) {
  send(envelope("CLAUDE_SCREEN", {{"agentId", agentId},
                                  {"screen", screen},
                                  {"cols", cols},
                                  {"rows", rows},
                                  {"timestamp", iso8601(main_.clock().now())}}));
}

RemoteTranscriptionSessions::ResultDelivery ClaudeCodeWebSocketClient::sendTranscription(
    const std::string& deviceId, const std::string& text, bool isFinal, const std::optional<std::string>& error) {
  // Remote dictation stays out of the log but for a short opening.
  relayLog(LogLevel::DEBUG, "sendTranscription called - deviceId: " + peerText(deviceId) + ", characters: " +
                                std::to_string(graphemes::count(text)) + ", isFinal: " + (isFinal ? "true" : "false"));
  nlohmann::json payload = {{"deviceId", deviceId}, {"text", text}, {"isFinal", isFinal}};
  if (error) payload["error"] = *error;
  payload["timestamp"] = iso8601(main_.clock().now());
  const auto delivery = holdResult(deviceId, isFinal, envelope("VOXLET_TRANSCRIPTION", std::move(payload)));
  const std::string shown = peerText(deviceId) + ": '" + graphemes::substr(text, 0, 50) + "' (final: " +
                            (isFinal ? "yes" : "no") + ")";
  if (delivery == RemoteTranscriptionSessions::ResultDelivery::sent)
    relayLog(LogLevel::DEBUG, "Sent transcription to " + shown);
  else
    relayLog(LogLevel::DEBUG, "Kept transcription until the relay link is back, to " + shown);
  return delivery;
}

RemoteTranscriptionSessions::ResultDelivery ClaudeCodeWebSocketClient::holdResult(const std::string& deviceId,
                                                                                   bool isFinal,
                                                                                   const nlohmann::json& message) {
  // A byte the engine split mid-character must not cost the device its result.
  std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Every result carries the session's whole text: the device's older
  // non-final one still waiting says nothing the new one does not.
  std::erase_if(held_, [&](const HeldResult& h) { return h.deviceId == deviceId && !h.isFinal && !h.inFlight; });
  if (held_.size() >= kMaxHeldResults) {
    auto victim = std::find_if(held_.begin(), held_.end(), [](const HeldResult& h) { return !h.isFinal; });
    if (victim == held_.end()) victim = held_.begin();
    relayLog(LogLevel::WARN, "Too many results wait for the relay link; dropped one for " + peerText(victim->deviceId));
    held_.erase(victim);
  }
  held_.push_back({++nextHeldSerial_, deviceId, isFinal, std::move(text), false});
  if (!socket_ || !isConnected.get()) return RemoteTranscriptionSessions::ResultDelivery::held;
  sendHeldResults();
  return RemoteTranscriptionSessions::ResultDelivery::sent;
}

void ClaudeCodeWebSocketClient::sendHeldResults() {
  if (!socket_ || !isConnected.get()) return;
  std::vector<uint64_t> serials;
  for (const HeldResult& result : held_)
    if (!result.inFlight) serials.push_back(result.serial);
  for (uint64_t serial : serials) transmitHeld(serial);
}

void ClaudeCodeWebSocketClient::transmitHeld(uint64_t serial) {
  auto it = std::find_if(held_.begin(), held_.end(), [&](const HeldResult& h) { return h.serial == serial; });
  if (it == held_.end()) return;
  it->inFlight = true;
  std::weak_ptr<ClaudeCodeWebSocketClient*> weak = alive_;
  MainExecutor* main = &main_;
  const uint64_t generation = generation_;
  socket_->sendText(it->text, [weak, main, serial, generation](Status status) {
    main->post([weak, serial, generation, status = std::move(status)] {
      auto alive = weak.lock();
      if (alive && *alive) (*alive)->heldSendDone(serial, generation, status);
    });
  });
}

void ClaudeCodeWebSocketClient::heldSendDone(uint64_t serial, uint64_t generation, const Status& status) {
  auto it = std::find_if(held_.begin(), held_.end(), [&](const HeldResult& h) { return h.serial == serial; });
  if (it == held_.end()) return;
  if (status.ok()) {
    held_.erase(it);
    return;
  }
  relayLog(LogLevel::ERROR, "WebSocket send error: " + status.error().message + "; the result is kept for the next link");
  it->inFlight = false;
  // The link it failed on is closing; a newer one already open takes it now.
  if (generation != generation_) sendHeldResults();
}

void ClaudeCodeWebSocketClient::sendQueueStatus(const std::string& deviceId, int position) {
  send(envelope("VOXLET_QUEUE_STATUS",
                {{"deviceId", deviceId}, {"position", position}, {"timestamp", iso8601(main_.clock().now())}}));
  relayLog(LogLevel::DEBUG, "Sent queue status to " + peerText(deviceId) + ": position " + std::to_string(position));
}

void ClaudeCodeWebSocketClient::sendSessionRefused(const std::string& deviceId, const std::string& reason) {
  // NOTE: a final transcription rather than a message of its own, so a
  // device that knows no "error" member still sees its session end.
  (void)holdResult(deviceId, true,
                   envelope("VOXLET_TRANSCRIPTION", {{"deviceId", deviceId},
                                                     {"text", ""},
                                                     {"isFinal", true},
                                                     {"error", reason},
                                                     {"timestamp", iso8601(main_.clock().now())}}));
  relayLog(LogLevel::INFO, "Refused session of " + peerText(deviceId) + ": " + reason);
}

// ----- inbound -----

void ClaudeCodeWebSocketClient::handleIncomingMessage(const std::string& text) {
  std::optional<PluginJson> parsed = parseJson(text);
  const PluginJson* type = nullptr;
  if (parsed && parsed->is_object()) {
    auto it = parsed->find("type");
    if (it != parsed->end() && it->is_string()) type = &*it;
  }
  if (!type) {
    relayLog(LogLevel::WARN, "Failed to parse message: " + privateText(text, 200));
    return;
  }
  const std::string kind = type->get<std::string>();
  relayLog(LogLevel::DEBUG, "Received message type: " + peerText(kind));
  const PluginJson& message = *parsed;
  if (kind == "CLAUDE_LIST_REQ") {
    relayLog(LogLevel::DEBUG, "Forwarding LIST_REQUEST to plugin");
    forward(message);
  } else if (kind == "CLAUDE_RESPONSE" || kind == "CLAUDE_CONTROL") {
    relayLog(LogLevel::DEBUG, "Forwarding " + kind + " to plugin");
    forward(message);
  } else if (kind == "CLAUDE_SELECT") {
    relayLog(LogLevel::DEBUG, "Forwarding CLAUDE_SELECT to plugin");
    forward(message);
    handleSelect(message);
  } else if (kind == "connected") {
    relayLog(LogLevel::INFO, "Server confirmed connection");
  } else if (kind == "VOXLET_START_RECORDING") {
    handleRemoteStartRecording(message);
  } else if (kind == "VOXLET_AUDIO_CHUNK") {
    handleRemoteAudioChunk(message);
  } else if (kind == "VOXLET_STOP_RECORDING") {
    handleRemoteStopRecording(message);
  } else if (kind == "VOXLET_SPEECH_START") {
    handleRemoteSpeechStart(message);
  } else if (kind == "VOXLET_SPEECH_END") {
    handleRemoteSpeechEnd(message);
  } else {
    relayLog(LogLevel::DEBUG, "Unhandled message type: " + peerText(kind));
  }
}

void ClaudeCodeWebSocketClient::forward(const PluginJson& message) {
  later([this, message] {
    if (deps_.forwarder) deps_.forwarder->forwardFromRelay(message);
  });
}

void ClaudeCodeWebSocketClient::handleSelect(const PluginJson& message) {
  auto payload = message.find("payload");
  if (payload == message.end() || !payload->is_object()) return;
  std::optional<std::string> agentId = stringMember(*payload, "agentId");
  if (!agentId) {
    auto pid = payload->find("agentPid");
    if (pid != payload->end() && pid->is_number_integer())
      agentId = pid->is_number_unsigned() ? std::to_string(pid->get<uint64_t>()) : std::to_string(pid->get<int64_t>());
    else if (pid != payload->end() && pid->is_string())
      agentId = pid->get<std::string>();
  }
  if (!agentId) return;
  later([this, id = *agentId] {
    if (!deps_.service) return;
    if (auto agent = deps_.service->agentWithId(id)) deps_.service->selectAgent(*agent);
  });
}

namespace {

// The device of a session message, or nothing (after the type's warning).
std::optional<std::string> deviceIdOf(const PluginJson& message, const char* warning) {
  auto payload = message.find("payload");
  std::optional<std::string> deviceId;
  if (payload != message.end() && payload->is_object()) deviceId = stringMember(*payload, "deviceId");
  if (!deviceId) relayLog(LogLevel::WARN, warning);
  return deviceId;
}

}  // namespace

void ClaudeCodeWebSocketClient::handleRemoteStartRecording(const PluginJson& message) {
  auto deviceId = deviceIdOf(message, "Invalid start recording - missing deviceId");
  if (!deviceId) return;
  relayLog(LogLevel::INFO, "Start recording from device: " + peerText(*deviceId));
  later([this, id = *deviceId] {
    if (deps_.remoteSessions) deps_.remoteSessions->startSession(id);
  });
}

void ClaudeCodeWebSocketClient::handleRemoteStopRecording(const PluginJson& message) {
  auto deviceId = deviceIdOf(message, "Invalid stop recording - missing deviceId");
  if (!deviceId) return;
  relayLog(LogLevel::INFO, "Stop recording from device: " + peerText(*deviceId));
  later([this, id = *deviceId] {
    if (deps_.remoteSessions) spawn(main_, deps_.remoteSessions->stopSession(id));
  });
}

void ClaudeCodeWebSocketClient::handleRemoteSpeechStart(const PluginJson& message) {
  auto deviceId = deviceIdOf(message, "Invalid speech start - missing deviceId");
  if (!deviceId) return;
  relayLog(LogLevel::DEBUG, "Speech started from device: " + peerText(*deviceId));
  later([this, id = *deviceId] {
    if (deps_.remoteSessions) deps_.remoteSessions->speechStarted(id);
  });
}

void ClaudeCodeWebSocketClient::handleRemoteSpeechEnd(const PluginJson& message) {
  auto deviceId = deviceIdOf(message, "Invalid speech end - missing deviceId");
  if (!deviceId) return;
  relayLog(LogLevel::DEBUG, "Speech ended from device: " + peerText(*deviceId));
  later([this, id = *deviceId] {
    if (deps_.remoteSessions) spawn(main_, deps_.remoteSessions->speechEnded(id));
  });
}

void ClaudeCodeWebSocketClient::handleRemoteAudioChunk(const PluginJson& message) {
  auto payload = message.find("payload");
  std::optional<std::string> deviceId, audio;
  if (payload != message.end() && payload->is_object()) {
    deviceId = stringMember(*payload, "deviceId");
    audio = stringMember(*payload, "audio");
  }
  if (!deviceId || !audio) {
    relayLog(LogLevel::WARN, "Invalid audio chunk - missing deviceId or audio");
    return;
  }
  int64_t sampleRate = 16000;
  if (auto rate = payload->find("sampleRate"); rate != payload->end() && rate->is_number_integer()) {
    sampleRate = rate->is_number_unsigned()
                     ? static_cast<int64_t>(std::min<uint64_t>(rate->get<uint64_t>(),
                                                               std::numeric_limits<int64_t>::max()))
                     : rate->get<int64_t>();
  }
  const std::string format = stringMember(*payload, "format").value_or("wav");
  const std::string encoding = stringMember(*payload, "encoding").value_or("int16");
  relayLog(LogLevel::DEBUG,
           "Audio chunk from device: " + peerText(*deviceId) + " (format: " + peerText(format) +
               ", encoding: " + peerText(encoding) + ")");
  later([this, id = std::move(*deviceId), data = std::move(*audio), sampleRate, format, encoding] {
    receiveRemoteAudio(id, data, sampleRate, format, encoding);
  });
}

void ClaudeCodeWebSocketClient::receiveRemoteAudio(const std::string& deviceId, const std::string& audio,
                                                   int64_t sampleRate, const std::string& format,
                                                   const std::string& encoding) {
  std::optional<std::string> bytes = base64DecodeStrict(audio);
  if (!bytes) {
    log(LogLevel::ERROR, LogCategory::Transcription, "Failed to decode base64 audio");
    return;
  }
  // The decoders refuse (with a warning) rates no device records.
  if (format == "raw") {
    const bool accepted = sampleRate >= kMinRemoteSampleRate && sampleRate <= kMaxRemoteSampleRate;
    std::vector<float> samples = decodePCMAudio(*bytes, sampleRate, encoding);
    if (accepted && deps_.remoteSessions) deps_.remoteSessions->receiveAudio(deviceId, std::move(samples));
    return;
  }
  std::optional<std::vector<float>> samples = decodeWAVAudio(*bytes);
  if (samples && deps_.remoteSessions) deps_.remoteSessions->receiveAudio(deviceId, std::move(*samples));
}

}  // namespace voxlet
