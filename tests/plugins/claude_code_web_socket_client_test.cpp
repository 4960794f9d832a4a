// The relay client against a loopback relay stand-in (Qt's WebSocket listener
// on an ephemeral port) through the real Qt WebSocket client, with virtual
// time for the reconnection back-off and fakes for the plugin forwarder and
// the remote-session service.

#include "plugins/claude_code_web_socket_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "platform/linux/net/qt_websocket_client.h"
#include "platform/linux/net/qt_websocket_server.h"
#include "support/closed_loopback_port.h"
#include "support/log_capture.h"
#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {

using testing::LogCapture;
using testing::VirtualTimeExecutor;
using Json = nlohmann::json;

// What the stand-in saw, shared by every listener it starts.
struct RelayRecord {
  std::mutex mutex;
  std::set<WebSocketServer::ConnectionId> open;
  std::vector<std::string> received;
  int connections = 0;
};

// A relay stand-in that can be killed and started again on the same port.
class RelayStandIn {
 public:
  explicit RelayStandIn(VirtualTimeExecutor& executor) : executor_(executor) {}

  uint16_t start(uint16_t port = 0) {
    WebSocketServerOptions options;
    options.port = port;
    WebSocketServer::Handlers handlers;
    auto record = record_;
    VirtualTimeExecutor* wake = &executor_;
    std::promise<uint16_t> ready;
    auto readyFuture = ready.get_future();
    auto readyOnce = std::make_shared<std::promise<uint16_t>>(std::move(ready));
    handlers.onListenerState = [readyOnce](const WebSocketServer::ListenerEvent& e) {
      readyOnce->set_value(e.kind == WebSocketServer::ListenerEvent::Kind::ready ? e.port : 0);
    };
    handlers.onConnection = [record, wake](WebSocketServer::ConnectionId id) {
      {
        std::lock_guard lock(record->mutex);
        record->open.insert(id);
        ++record->connections;
      }
      wake->post([] {});
    };
    handlers.onMessage = [record, wake](WebSocketServer::ConnectionId, std::string bytes) {
      {
        std::lock_guard lock(record->mutex);
        record->received.push_back(std::move(bytes));
      }
      wake->post([] {});
    };
    handlers.onClosed = [record, wake](WebSocketServer::ConnectionId id, std::optional<std::string>) {
      {
        std::lock_guard lock(record->mutex);
        record->open.erase(id);
      }
      wake->post([] {});
    };
    server_ = std::make_unique<QtWebSocketServer>("relay-stand-in", options, std::move(handlers));
    server_->start();
    port_ = readyFuture.get();
    return port_;
  }

  void kill() {
    server_.reset();
    std::lock_guard lock(record_->mutex);
    record_->open.clear();
  }

  // Sends to every open connection.
  void sendToAll(const std::string& text) {
    std::vector<WebSocketServer::ConnectionId> ids;
    {
      std::lock_guard lock(record_->mutex);
      ids.assign(record_->open.begin(), record_->open.end());
    }
    for (auto id : ids) server_->send(id, text, nullptr);
  }

  size_t openCount() {
    std::lock_guard lock(record_->mutex);
    return record_->open.size();
  }
  int connections() {
    std::lock_guard lock(record_->mutex);
    return record_->connections;
  }
  std::vector<Json> received() {
    std::lock_guard lock(record_->mutex);
    std::vector<Json> out;
    for (const auto& r : record_->received) out.push_back(Json::parse(r));
    return out;
  }
  uint16_t port() const { return port_; }

 private:
  VirtualTimeExecutor& executor_;
  std::shared_ptr<RelayRecord> record_ = std::make_shared<RelayRecord>();
  std::unique_ptr<WebSocketServer> server_;
  uint16_t port_ = 0;
};

// '#' a digit, 'X' an upper-case hexadecimal digit, anything else itself.
bool matches(const std::string& text, const std::string& pattern) {
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i], p = pattern[i];
    if (p == '#' ? !std::isdigit(static_cast<unsigned char>(c))
                 : p == 'X' ? !(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) : c != p)
      return false;
  }
  return true;
}
constexpr const char* kIsoPattern = "####-##-##T##:##:##Z";

struct RecordingForwarder final : RelayPluginForwarder {
  std::vector<PluginJson> forwarded;
  void forwardFromRelay(const PluginJson& message) override { forwarded.push_back(message); }
};

// Records every call of the remote-session handoff.
struct RecordingRemoteSessions final : RemoteTranscriptionSessions {
  struct Call {
    std::string what;
    std::string deviceId;
    size_t samples = 0;
  };
  std::vector<Call> calls;
  TranscriptionResultCallback onResult;
  QueueStatusCallback onQueue;
  SessionRefusedCallback onRefused;

  void startSession(const std::string& d) override { calls.push_back({"start", d, 0}); }
  void receiveAudio(const std::string& d, std::vector<float> s) override { calls.push_back({"audio", d, s.size()}); }
  void speechStarted(const std::string& d) override { calls.push_back({"speechStart", d, 0}); }
  Task<void> speechEnded(std::string d) override {
    calls.push_back({"speechEnd", d, 0});
    co_return;
  }
  Task<void> stopSession(std::string d) override {
    calls.push_back({"stop", d, 0});
    co_return;
  }
  void setOnTranscriptionResult(TranscriptionResultCallback c) override { onResult = std::move(c); }
  void setOnQueueStatusChanged(QueueStatusCallback c) override { onQueue = std::move(c); }
  void setOnSessionRefused(SessionRefusedCallback c) override { onRefused = std::move(c); }
};

class RelayClientTest : public ::testing::Test {
 protected:
  RelayClientTest() {
    RelayClientDependencies deps;
    deps.main = &executor;
    deps.makeSocket = [this](WebSocketClientOptions options, WebSocketClient::Handlers handlers) {
      urls.push_back(options.url);
      return QtWebSocketClient::factory()(std::move(options), std::move(handlers));
    };
    deps.service = &service;
    deps.forwarder = &forwarder;
    deps.remoteSessions = &remote;
    // NOTE: virtual time jumps past a real pong still on its way, so the
    // keep-alive is tested on scripted sockets only.
    deps.keepAliveInterval = Duration::zero();
    client = std::make_unique<ClaudeCodeWebSocketClient>(std::move(deps));
    client->projectId = "p1";
  }

  void connectTo(uint16_t port) {
    client->relayHost = "ws://127.0.0.1:" + std::to_string(port);
    client->connect();
  }
  void waitConnected() {
    ASSERT_TRUE(executor.runUntil([&] { return client->isConnected.get() && relay.openCount() == 1; }));
  }
  // Waits until `n` messages reached the relay.
  std::vector<Json> waitReceived(size_t n) {
    executor.runUntil([&] { return relay.received().size() >= n; });
    return relay.received();
  }

  VirtualTimeExecutor executor;
  ClaudeCodeService service;
  RecordingForwarder forwarder;
  RecordingRemoteSessions remote;
  std::vector<std::string> urls;
  RelayStandIn relay{executor};
  std::unique_ptr<ClaudeCodeWebSocketClient> client;
};

TEST(RelayAddressTest, HostSettingsAndTheirAddresses) {
  struct Case {
    std::string setting;
    std::optional<std::string> url;
  } cases[] = {
      {"relay.example.com", "wss://relay.example.com/websocket"},
      {"relay.example.com:8443/", "wss://relay.example.com:8443/websocket"},
      {"wss://relay.example.com", "wss://relay.example.com/websocket"},
      {"ws://127.0.0.1:9000", "ws://127.0.0.1:9000/websocket"},
      {"ws://localhost:9000", "ws://localhost:9000/websocket"},
      {"ws://[::1]:9000", "ws://[::1]:9000/websocket"},
      {"ws://relay.example.com", std::nullopt},   // clear text off the machine
      {"ws://127.0.0.1.evil.com", std::nullopt},
      {"http://relay.example.com", std::nullopt},
      {"relay.example.com/other?x=1", std::nullopt},
      {"user@relay.example.com", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    Result<std::string> url = relayBaseUrl(c.setting);
    ASSERT_EQ(url.ok(), c.url.has_value());
    if (c.url) {
      EXPECT_EQ(*url, *c.url);
    }
  }
  EXPECT_EQ(percentEncodeQueryValue("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
}

TEST(RelayAddressTest, BackOffDoublesToSixtyWithoutOverflow) {
  const double expected[] = {1, 2, 4, 8, 16, 32, 60, 60};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ClaudeCodeWebSocketClient::reconnectDelay(i), expected[i]);
  EXPECT_EQ(ClaudeCodeWebSocketClient::reconnectDelay(31), 60);
  EXPECT_EQ(ClaudeCodeWebSocketClient::reconnectDelay(std::numeric_limits<int>::max()), 60);
}

TEST_F(RelayClientTest, NoProjectIdOrNoHostMeansNoConnection) {
  client->projectId = "";
  client->relayHost = "ws://127.0.0.1:1";
  client->connect();
  EXPECT_EQ(client->connectionError.get(), std::optional<std::string>("projectId required"));
  client->projectId = "p1";
  client->relayHost = "";
  client->connect();
  EXPECT_EQ(client->connectionError.get(), std::optional<std::string>("relay host required"));
  EXPECT_TRUE(urls.empty());
  EXPECT_FALSE(client->hasSocket());
  EXPECT_FALSE(client->isConnected.get());
  EXPECT_FALSE(client->isReconnectPending());
}

TEST_F(RelayClientTest, ConnectsWithTheQueryAndLogsTheAddressWithoutIt) {
  LogCapture logs;
  const uint16_t port = relay.start();
  client->projectId = "claude-bridge-A&B";
  connectTo(port);
  waitConnected();
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_EQ(urls[0], "ws://127.0.0.1:" + std::to_string(port) +
                         "/websocket?projectId=claude-bridge-A%26B&type=data-agent");
  EXPECT_TRUE(logs.contains("[ClaudeCode] Connecting to WebSocket: ws://127.0.0.1:" + std::to_string(port) +
                            "/websocket"));
  EXPECT_FALSE(logs.contains("projectId="));
  EXPECT_TRUE(logs.contains("[ClaudeCode] WebSocket connection opened"));
  EXPECT_EQ(client->connectionError.get(), std::nullopt);
}

TEST_F(RelayClientTest, EveryOutgoingMessageHasTheEnvelopeAndItsFields) {
  relay.start();
  connectTo(relay.port());
  waitConnected();
  client->setupCallbacks();

  ClaudeAgent regular{"1234", ClaudeAgentType::regular, "/src/demo", "demo", "", std::nullopt, false};
  ClaudeAgent tmux{"7", ClaudeAgentType::tmux, "/src/x", "x", "/dev/pts/3", "s.jsonl", true};
  client->sendAgents({regular, tmux});
  ClaudeSessionMessage message;
  message.id = "M1";
  message.timestamp = WallTime(std::chrono::seconds(1741356309));  // 2025-03-07T14:05:09Z
  message.type = "assistant";
  message.content = "hello";
  client->sendClaudeMessage(message, "1234");
  service.onScreenUpdate("a\r\nb", "7", 80, 24);  // through the callbacks
  remote.onResult("phone", std::string(80, 'x'), true, std::nullopt);
  remote.onQueue("phone", 2);
  remote.onRefused("tablet", "Too many devices are waiting; try again later");

  const auto got = waitReceived(6);
  ASSERT_EQ(got.size(), 6u);
  std::set<std::string> ids;
  for (const auto& m : got) {
    ASSERT_TRUE(m["id"].is_string());
    EXPECT_TRUE(matches(m["id"].get<std::string>(), "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"));
    ids.insert(m["id"].get<std::string>());
    EXPECT_EQ(m["from"], Json({{"type", "data-agent"}}));
    EXPECT_EQ(m.size(), 4u);
  }
  EXPECT_EQ(ids.size(), 6u);

  EXPECT_EQ(got[0]["type"], "CLAUDE_AGENTS");
  EXPECT_EQ(got[0]["payload"]["agents"][0],
            Json({{"id", "1234"}, {"agentType", "regular"}, {"workingDirectory", "/src/demo"}, {"projectName", "demo"},
                  {"tty", ""}, {"sessionFile", ""}, {"canSendInput", false}}));
  EXPECT_EQ(got[0]["payload"]["agents"][1]["sessionFile"], "s.jsonl");
  EXPECT_EQ(got[0]["payload"]["agents"][1]["canSendInput"], true);

  EXPECT_EQ(got[1]["type"], "CLAUDE_MESSAGE");
  EXPECT_EQ(got[1]["payload"], Json({{"agentId", "1234"},
                                     {"message",
                                      {{"id", "M1"}, {"timestamp", "2025-03-07T14:05:09Z"}, {"type", "assistant"},
                                       {"content", "hello"}, {"toolName", ""}, {"isError", false},
                                       {"gitBranch", ""}}}}));

  EXPECT_EQ(got[2]["type"], "CLAUDE_SCREEN");
  EXPECT_EQ(got[2]["payload"]["screen"], "a\r\nb");
  EXPECT_EQ(got[2]["payload"]["cols"], 80);
  EXPECT_EQ(got[2]["payload"]["rows"], 24);
  EXPECT_TRUE(matches(got[2]["payload"]["timestamp"].get<std::string>(), kIsoPattern));

  EXPECT_EQ(got[3]["type"], "VOXLET_TRANSCRIPTION");
  EXPECT_EQ(got[3]["payload"]["text"], std::string(80, 'x'));
  EXPECT_EQ(got[3]["payload"]["isFinal"], true);
  EXPECT_TRUE(matches(got[3]["payload"]["timestamp"].get<std::string>(), kIsoPattern));
  EXPECT_EQ(got[4]["type"], "VOXLET_QUEUE_STATUS");
  EXPECT_EQ(got[4]["payload"]["position"], 2);
  // A refused device's session ends at once: a final empty text with why.
  EXPECT_EQ(got[5]["type"], "VOXLET_TRANSCRIPTION");
  EXPECT_EQ(got[5]["payload"]["deviceId"], "tablet");
  EXPECT_EQ(got[5]["payload"]["text"], "");
  EXPECT_EQ(got[5]["payload"]["isFinal"], true);
  EXPECT_EQ(got[5]["payload"]["error"], "Too many devices are waiting; try again later");
}

TEST_F(RelayClientTest, RemoteTextIsLoggedOnlyInPart) {
  LogCapture logs;
  const std::string secret = "the quick brown fox jumps over the lazy dog and keeps running far away";
  // No socket: kept for the link, and logged as such.
  EXPECT_EQ(client->sendTranscription("phone", secret, true), RemoteTranscriptionSessions::ResultDelivery::held);
  EXPECT_TRUE(logs.contains("[ClaudeCode] Kept transcription until the relay link is back, to phone: '" +
                            secret.substr(0, 50) + "' (final: yes)"));
  EXPECT_FALSE(logs.contains("Sent transcription"));
  EXPECT_FALSE(logs.contains(secret));
  client->sendQueueStatus("phone", 3);
  EXPECT_TRUE(logs.contains("[ClaudeCode] Sent queue status to phone: position 3"));
}

// The phone stops, and the relay link drops right after and refuses
// reconnects for a while: the final made meanwhile reaches the phone after
// the reconnect, once, and no later reconnect sends it again.
TEST_F(RelayClientTest, AFinalMadeWhileTheLinkIsDownReachesTheDeviceOnceAfterTheReconnect) {
  const uint16_t port = relay.start();
  connectTo(port);
  waitConnected();
  client->setupCallbacks();
  using Delivery = RemoteTranscriptionSessions::ResultDelivery;
  EXPECT_EQ(remote.onResult("phone", "Hello", false, std::nullopt), Delivery::sent);
  ASSERT_EQ(waitReceived(1).size(), 1u);

  relay.kill();
  ASSERT_TRUE(executor.runUntil([&] { return !client->isConnected.get() && client->isReconnectPending(); }));
  LogCapture logs;
  EXPECT_EQ(remote.onResult("phone", "Hello world", true, std::nullopt), Delivery::held);
  EXPECT_TRUE(logs.contains("[ClaudeCode] Kept transcription until the relay link is back, to phone"));
  EXPECT_FALSE(logs.contains("Sent transcription"));
  // Two reconnects are refused (1 s, then 2 s later); the third finds the relay.
  for (int refused = 0; refused < 2; ++refused) {
    const size_t attempts = urls.size();
    executor.advance(std::chrono::seconds(refused + 1));
    ASSERT_EQ(urls.size(), attempts + 1);
    ASSERT_TRUE(executor.runUntil([&] { return client->isReconnectPending(); }));
  }
  EXPECT_EQ(client->heldResultCount(), 1u);
  ASSERT_EQ(relay.start(port), port);
  executor.advance(std::chrono::seconds(4));
  waitConnected();
  ASSERT_TRUE(executor.runUntil([&] { return relay.received().size() >= 2 && client->heldResultCount() == 0; }));

  // The link drops and comes back once more: nothing is sent twice.
  relay.kill();
  ASSERT_TRUE(executor.runUntil([&] { return client->isReconnectPending(); }));
  ASSERT_EQ(relay.start(port), port);
  // Time moves on only until the reconnection is made: the handshake is real.
  const size_t attempts = urls.size();
  for (int second = 0; second < 60 && urls.size() == attempts; ++second) executor.advance(std::chrono::seconds(1));
  waitConnected();
  client->sendQueueStatus("phone", 7);  // a marker: everything before it has arrived
  ASSERT_TRUE(executor.runUntil([&] { return relay.received().back()["type"] == "VOXLET_QUEUE_STATUS"; }));
  std::vector<Json> finals;
  for (const Json& m : relay.received())
    if (m["type"] == "VOXLET_TRANSCRIPTION" && m["payload"]["isFinal"] == true) finals.push_back(m);
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0]["payload"]["deviceId"], "phone");
  EXPECT_EQ(finals[0]["payload"]["text"], "Hello world");
  EXPECT_FALSE(finals[0]["payload"].contains("error"));
}

TEST_F(RelayClientTest, SendingWithoutASocketOrUnserialisableIsQuiet) {
  LogCapture logs;
  client->send(Json{{"type", "X"}});
  EXPECT_TRUE(logs.lines().empty());
  client->send(Json{{"payload", std::string("\xff\xfe")}});
  EXPECT_TRUE(logs.contains("[ClaudeCode] JSON serialization failed for message type: unknown"));
}

TEST_F(RelayClientTest, BackOffWaitsOneTwoFourUpToSixtySecondsAndLogsSomeAttempts) {
  LogCapture logs;
  const uint16_t port = testing::closedLoopbackPort();
  ASSERT_NE(port, 0);
  connectTo(port);
  const double expected[] = {1, 2, 4, 8, 16, 32, 60, 60};
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(executor.runUntil([&] { return client->isReconnectPending(); }));
    const size_t attempts = urls.size();
    executor.advance(fromSeconds(expected[i]) - std::chrono::milliseconds(1));
    EXPECT_EQ(urls.size(), attempts) << "reconnected early";
    executor.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(urls.size(), attempts + 1);
  }
  EXPECT_TRUE(logs.contains("[ClaudeCode] Reconnecting in 1.0s (attempt 1)"));
  EXPECT_TRUE(logs.contains("[ClaudeCode] Reconnecting in 4.0s (attempt 3)"));
  EXPECT_TRUE(logs.contains("[ClaudeCode] Reconnecting in 16.0s (attempt 5)"));
  EXPECT_FALSE(logs.contains("(attempt 6)"));
  EXPECT_FALSE(logs.contains("(attempt 8)"));
  EXPECT_TRUE(logs.contains("[ClaudeCode] WebSocket error: "));
  EXPECT_FALSE(client->isConnected.get());
}

TEST_F(RelayClientTest, RepeatedConnectsLeaveOneSocketAndOnePendingReconnect) {
  relay.start();
  for (int i = 0; i < 5; ++i) connectTo(relay.port());
  waitConnected();
  // The superseded sockets are gone on the relay's side too.
  ASSERT_TRUE(executor.runUntil([&] { return relay.openCount() == 1; }));
  EXPECT_EQ(urls.size(), 5u);
  client->sendQueueStatus("d", 1);
  ASSERT_EQ(waitReceived(1).size(), 1u);

  // A reconnect while a reconnection waits replaces it: one timer, one socket.
  relay.kill();
  ASSERT_TRUE(executor.runUntil([&] { return client->isReconnectPending(); }));
  relay.start(relay.port());
  client->connect();
  EXPECT_FALSE(client->isReconnectPending());
  waitConnected();
  executor.advance(std::chrono::seconds(120));
  executor.runUntilIdle();
  EXPECT_EQ(relay.openCount(), 1u);
  EXPECT_TRUE(client->isConnected.get());
}

TEST_F(RelayClientTest, SurvivesTwentyKillsAndRestartsWithOneSocketAndNoDuplicates) {
  const uint16_t port = relay.start();
  connectTo(port);
  for (int cycle = 0; cycle < 20; ++cycle) {
    SCOPED_TRACE(cycle);
    waitConnected();
    executor.advance(ClaudeCodeWebSocketClient::kStableConnection);
    EXPECT_EQ(client->reconnectAttempts(), 0);
    client->sendQueueStatus("phone", cycle);
    ASSERT_EQ(waitReceived(static_cast<size_t>(cycle) + 1).size(), static_cast<size_t>(cycle) + 1);
    relay.kill();
    ASSERT_TRUE(executor.runUntil([&] { return !client->isConnected.get() && client->isReconnectPending(); }));
    // Messages while the relay is down are dropped, not queued for later.
    client->sendQueueStatus("phone", 1000 + cycle);
    if (cycle % 3 == 1) {
      // One more attempt fails while the relay is still down.
      executor.advance(std::chrono::seconds(1));
      ASSERT_TRUE(executor.runUntil([&] { return client->isReconnectPending(); }));
      EXPECT_EQ(client->reconnectAttempts(), 2);
    }
    ASSERT_EQ(relay.start(port), port);
    executor.advance(std::chrono::seconds(2));
  }
  waitConnected();
  executor.advance(std::chrono::seconds(120));
  executor.runUntilIdle();
  EXPECT_EQ(relay.openCount(), 1u);
  const auto got = relay.received();
  ASSERT_EQ(got.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[static_cast<size_t>(i)]["payload"]["position"], i);
}

// A socket that does nothing until the test acts for its peer: opens it,
// answers a ping, closes it. What the client did with it stays readable after
// the client dropped it.
struct ScriptedSocketRecord {
  WebSocketClient::Handlers handlers;
  std::vector<std::string> sent;
  bool failSends = false;  // every send completes with an error (and is not in `sent`)
  int pings = 0;
  bool released = false;
};

class ScriptedSocket final : public WebSocketClient {
 public:
  explicit ScriptedSocket(std::shared_ptr<ScriptedSocketRecord> record) : record_(std::move(record)) {}
  ~ScriptedSocket() override { record_->released = true; }
  void open() override {}
  void sendText(std::string text, std::function<void(Status)> completion) override {
    if (record_->failSends) {
      if (completion) completion(Status(Error("The connection is not open.")));
      return;
    }
    record_->sent.push_back(std::move(text));
    if (completion) completion(Status::success());
  }
  void ping() override { ++record_->pings; }
  void abort() override {}

 private:
  std::shared_ptr<ScriptedSocketRecord> record_;
};

class RelayTimingTest : public ::testing::Test {
 protected:
  RelayTimingTest() {
    RelayClientDependencies deps;
    deps.main = &executor;
    deps.makeSocket = [this](WebSocketClientOptions, WebSocketClient::Handlers handlers) {
      auto record = std::make_shared<ScriptedSocketRecord>();
      record->handlers = std::move(handlers);
      sockets.push_back(record);
      return Result<std::unique_ptr<WebSocketClient>>(std::unique_ptr<WebSocketClient>(new ScriptedSocket(record)));
    };
    client = std::make_unique<ClaudeCodeWebSocketClient>(std::move(deps));
    client->projectId = "p1";
    client->relayHost = "ws://127.0.0.1:9";
  }
  ScriptedSocketRecord& last() { return *sockets.back(); }
  void open() {
    last().handlers.onOpen();
    executor.runUntilIdle();
  }
  void closeByPeer() {
    last().handlers.onClosed(WebSocketClient::Closure{1000, std::nullopt});
    executor.runUntilIdle();
  }
  std::vector<std::string> sentTypes(const ScriptedSocketRecord& socket) {
    std::vector<std::string> types;
    for (const auto& text : socket.sent) types.push_back(Json::parse(text)["type"].get<std::string>());
    return types;
  }

  VirtualTimeExecutor executor;
  std::vector<std::shared_ptr<ScriptedSocketRecord>> sockets;
  std::unique_ptr<ClaudeCodeWebSocketClient> client;
};

TEST_F(RelayTimingTest, AHandshakeThatNeverCompletesIsGivenUpAndRetried) {
  LogCapture logs;
  client->connect();
  executor.advance(ClaudeCodeWebSocketClient::kHandshakeTimeout - std::chrono::milliseconds(1));
  EXPECT_FALSE(last().released);
  EXPECT_FALSE(client->isReconnectPending());
  executor.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(last().released);
  EXPECT_TRUE(client->isReconnectPending());
  EXPECT_TRUE(logs.contains("[ClaudeCode] WebSocket error: The relay did not complete the handshake in 15 s."));
  executor.advance(std::chrono::seconds(1));
  EXPECT_EQ(sockets.size(), 2u);
}

// Screens arrive many times a second; while the handshake runs only a bounded
// number of messages wait, and the oldest screens make room first.
TEST_F(RelayTimingTest, MessagesWaitingForTheHandshakeAreBoundedOldestScreensFirst) {
  client->connect();
  client->sendAgents({});
  for (int i = 0; i < 200; ++i) client->sendScreen("screen " + std::to_string(i), "7", 80, 24);
  client->sendQueueStatus("phone", 1);
  EXPECT_TRUE(last().sent.empty());
  open();
  const auto& sent = last().sent;
  ASSERT_EQ(sent.size(), ClaudeCodeWebSocketClient::kMaxQueuedMessages);
  const auto types = sentTypes(last());
  EXPECT_EQ(types.front(), "CLAUDE_AGENTS");
  EXPECT_EQ(types.back(), "VOXLET_QUEUE_STATUS");
  const size_t screens = ClaudeCodeWebSocketClient::kMaxQueuedMessages - 2;
  EXPECT_EQ(Json::parse(sent[1])["payload"]["screen"], "screen " + std::to_string(200 - screens));
  EXPECT_EQ(Json::parse(sent[sent.size() - 2])["payload"]["screen"], "screen 199");
}

// Remote results wait for an open link wherever the link is: during a
// handshake that is then refused, or on a socket whose send failed; each goes
// out once. A device's newer result replaces its older one kept, but never a
// final one.
TEST_F(RelayTimingTest, RemoteResultsWaitForAnOpenLinkAndGoOutOnce) {
  const auto transcriptions = [&](const ScriptedSocketRecord& socket) {
    std::vector<std::string> out;
    for (const auto& text : socket.sent) {
      const Json m = Json::parse(text);
      if (m["type"] != "VOXLET_TRANSCRIPTION") continue;
      out.push_back(m["payload"]["deviceId"].get<std::string>() + ":" + m["payload"]["text"].get<std::string>() +
                    (m["payload"]["isFinal"] == true ? "!" : "") +
                    (m["payload"].contains("error") ? " (" + m["payload"]["error"].get<std::string>() + ")" : ""));
    }
    return out;
  };

  // Made during a handshake that the relay refuses.
  client->connect();
  client->sendTranscription("phone", "one", false);
  client->sendTranscription("phone", "one two", true, std::string("part lost"));
  client->sendTranscription("phone", "three", false);  // the next session: the final stays
  client->sendTranscription("tablet", "t", false);
  client->sendTranscription("tablet", "t u", false);
  closeByPeer();
  executor.advance(std::chrono::seconds(1));
  open();
  EXPECT_EQ(transcriptions(last()),
            (std::vector<std::string>{"phone:one two! (part lost)", "phone:three", "tablet:t u"}));
  EXPECT_EQ(client->heldResultCount(), 0u);

  // Handed to a socket whose sends fail: kept, and sent on the next link.
  last().failSends = true;
  client->sendTranscription("phone", "three four", true);
  executor.runUntilIdle();
  EXPECT_EQ(client->heldResultCount(), 1u);
  closeByPeer();
  executor.advance(std::chrono::seconds(2));
  open();
  EXPECT_EQ(transcriptions(last()), (std::vector<std::string>{"phone:three four!"}));
  executor.runUntilIdle();
  EXPECT_EQ(client->heldResultCount(), 0u);
  closeByPeer();
  executor.advance(std::chrono::seconds(4));
  open();
  EXPECT_TRUE(transcriptions(last()).empty());
}

TEST_F(RelayTimingTest, ASilentRelayIsNoticedByItsMissingPongs) {
  LogCapture logs;
  client->connect();
  open();
  const Duration interval = std::chrono::seconds(30);
  executor.advance(interval);
  EXPECT_EQ(last().pings, 1);
  last().handlers.onPong();  // answered
  executor.advance(interval);
  EXPECT_EQ(last().pings, 2);
  last().handlers.onMessage(R"({"type":"connected"})", false);  // any message shows it is alive
  executor.advance(interval);
  EXPECT_EQ(last().pings, 3);
  EXPECT_FALSE(last().released);
  executor.advance(interval);  // nothing since the third ping
  EXPECT_TRUE(last().released);
  EXPECT_FALSE(client->isConnected.get());
  EXPECT_TRUE(client->isReconnectPending());
  EXPECT_TRUE(logs.contains("[ClaudeCode] WebSocket error: The relay stopped answering."));
}

// A relay that accepts and drops every connection: the waits keep growing;
// only a connection that stayed open a minute starts them over.
TEST_F(RelayTimingTest, OnlyAStableConnectionStartsTheBackOffOver) {
  client->connect();
  const double expected[] = {1, 2, 4, 8, 16, 32, 60, 60};
  for (double wait : expected) {
    SCOPED_TRACE(wait);
    open();
    closeByPeer();
    ASSERT_TRUE(client->isReconnectPending());
    const size_t before = sockets.size();
    executor.advance(fromSeconds(wait) - std::chrono::milliseconds(1));
    EXPECT_EQ(sockets.size(), before) << "reconnected early";
    executor.advance(std::chrono::milliseconds(1));
    ASSERT_EQ(sockets.size(), before + 1);
  }
  open();
  executor.advance(std::chrono::seconds(30));
  last().handlers.onPong();
  executor.advance(ClaudeCodeWebSocketClient::kStableConnection - std::chrono::seconds(30));
  closeByPeer();
  const size_t before = sockets.size();
  executor.advance(std::chrono::seconds(1));
  EXPECT_EQ(sockets.size(), before + 1);
}

class RelayInboundTest : public RelayClientTest {
 protected:
  void SetUp() override {
    relay.start();
    connectTo(relay.port());
    waitConnected();
  }
  // Sends from the relay and runs until the client has acted on it.
  void deliver(const Json& message, const std::function<bool()>& done) {
    relay.sendToAll(message.dump());
    ASSERT_TRUE(executor.runUntil(done));
  }
  // For messages that leave no trace but a log line.
  void deliverAndLog(const std::string& text, LogCapture& logs, const std::string& line) {
    relay.sendToAll(text);
    ASSERT_TRUE(executor.runUntil([&] { return logs.contains(line); })) << line;
    executor.runUntilIdle();
  }
};

TEST_F(RelayInboundTest, SelectForwardsUnchangedAndSelectsByIdOrPid) {
  ClaudeAgent a{"4242", ClaudeAgentType::regular, "/a", "alpha", "", std::nullopt, false};
  ClaudeAgent b{"abc", ClaudeAgentType::tmux, "/b", "beta", "", std::nullopt, true};
  ClaudeAgent c{"99", ClaudeAgentType::regular, "/c", "gamma", "", std::nullopt, false};
  service.updateAgents({c, a, b});
  struct Case {
    Json payload;
    std::string selected;
  } cases[] = {
      {{{"agentPid", 4242}}, "4242"},
      {{{"agentId", "abc"}, {"agentPid", 4242}}, "abc"},
      {{{"agentId", 5}, {"agentPid", "4242"}}, "4242"},
      {{{"agentId", "gone"}}, "4242"},  // not in the list: unchanged
      {{{"agentPid", 1.5}}, "4242"},    // no usable id
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    Json message = {{"id", "R" + std::to_string(n)}, {"type", "CLAUDE_SELECT"}, {"from", {{"type", "ios"}}},
                    {"payload", c.payload}};
    ++n;
    deliver(message, [&] { return forwarder.forwarded.size() == n; });
    executor.runUntilIdle();
    EXPECT_EQ(Json::parse(forwarder.forwarded.back().dump()), message);
    ASSERT_TRUE(service.selectedAgent->has_value());
    EXPECT_EQ((*service.selectedAgent)->id, c.selected);
  }
  for (const char* type : {"CLAUDE_LIST_REQ", "CLAUDE_RESPONSE", "CLAUDE_CONTROL"}) {
    Json message = {{"type", type}, {"payload", {{"x", 1}}}};
    ++n;
    deliver(message, [&] { return forwarder.forwarded.size() == n; });
    EXPECT_EQ(Json::parse(forwarder.forwarded.back().dump()), message);
  }
}

TEST_F(RelayInboundTest, RemoteSessionMessagesReachTheService) {
  LogCapture logs;
  auto msg = [](const std::string& type, Json payload) { return Json{{"type", type}, {"payload", payload}}; };
  deliver(msg("VOXLET_START_RECORDING", {{"deviceId", "phone"}}), [&] { return remote.calls.size() == 1; });
  deliver(msg("VOXLET_SPEECH_START", {{"deviceId", "phone"}}), [&] { return remote.calls.size() == 2; });
  deliver(msg("VOXLET_SPEECH_END", {{"deviceId", "phone"}}), [&] { return remote.calls.size() == 3; });
  deliver(msg("VOXLET_STOP_RECORDING", {{"deviceId", "phone"}}), [&] { return remote.calls.size() == 4; });
  std::vector<std::string> order;
  for (const auto& c : remote.calls) order.push_back(c.what + ":" + c.deviceId);
  EXPECT_THAT(order, ::testing::ElementsAre("start:phone", "speechStart:phone", "speechEnd:phone", "stop:phone"));
  EXPECT_TRUE(logs.contains("[ClaudeCode] Start recording from device: phone"));
  EXPECT_TRUE(logs.contains("[ClaudeCode] Stop recording from device: phone"));

  deliverAndLog(msg("VOXLET_START_RECORDING", {{"deviceId", 7}}).dump(), logs,
                "[ClaudeCode] Invalid start recording - missing deviceId");
  deliverAndLog(msg("VOXLET_SPEECH_END", Json::array()).dump(), logs,
                "[ClaudeCode] Invalid speech end - missing deviceId");
  deliverAndLog(R"({"type":"connected"})", logs, "[ClaudeCode] Server confirmed connection");
  deliverAndLog(R"({"type":"voxlet_start_recording"})", logs,
                "[ClaudeCode] Unhandled message type: voxlet_start_recording");
  deliverAndLog(R"({"type":5})", logs, "[ClaudeCode] Failed to parse message: {\"type\":5}");
  const std::string longText = "[" + std::string(300, ' ') + "]";
  deliverAndLog(longText, logs, "[ClaudeCode] Failed to parse message: [" + std::string(199, ' '));
  EXPECT_FALSE(logs.contains(longText));
  // Nesting deeper than forwarding re-serialises safely is refused at parsing.
  const std::string deep = R"({"type":"CLAUDE_CONTROL","payload":)" + std::string(100, '[') + std::string(100, ']') + "}";
  deliverAndLog(deep, logs, "[ClaudeCode] Failed to parse message: {\"type\":\"CLAUDE_CONTROL\"");
  {
    testing::ScopedMinimumLogLevel level(LogLevel::INFO);
    deliverAndLog("not json, but words", logs, "[ClaudeCode] Failed to parse message: (19 characters)");
    EXPECT_FALSE(logs.contains("but words"));
  }
  EXPECT_TRUE(forwarder.forwarded.empty());
  EXPECT_EQ(remote.calls.size(), 4u);
  EXPECT_TRUE(client->isConnected.get());
}

std::string base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int k = 3; k >= 0; --k) out.push_back(alphabet[(v >> (6 * k)) & 63]);
  }
  if (i + 1 == bytes.size()) {
    const uint32_t v = uint8_t(bytes[i]) << 16;
    out += std::string{alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += std::string{alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
  }
  return out;
}

std::string floats(size_t n) {
  std::string bytes(n * 4, '\0');
  for (size_t i = 0; i < n; ++i) {
    const float v = 0.25f;
    std::memcpy(&bytes[i * 4], &v, 4);
  }
  return bytes;
}

// A canonical mono WAV file: 16-bit integer or 32-bit float samples.
std::string wav(int rate, int bits, const std::string& samples) {
  std::string out;
  auto put16 = [&](uint16_t v) { out += {char(v & 0xFF), char(v >> 8)}; };
  auto put32 = [&](uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(char((v >> (8 * k)) & 0xFF));
  };
  out += "RIFF";
  put32(uint32_t(36 + samples.size()));
  out += "WAVEfmt ";
  put32(16);
  put16(bits == 32 ? 3 : 1);
  put16(1);
  put32(uint32_t(rate));
  put32(uint32_t(rate * bits / 8));
  put16(uint16_t(bits / 8));
  put16(uint16_t(bits));
  out += "data";
  put32(uint32_t(samples.size()));
  return out + samples;
}

TEST_F(RelayInboundTest, AudioChunksAreDecodedOrDroppedAsTheTableSays) {
  LogCapture logs;
  struct Case {
    std::string name;
    Json payload;
    std::optional<size_t> samples;  // nothing: no audio reaches the service
    std::string logLine;
  } cases[] = {
      {"float32 at 48 kHz: a third", {{"audio", base64(floats(480))}, {"format", "raw"}, {"encoding", "float32"}, {"sampleRate", 48000}}, 160, ""},
      {"int16 at 16 kHz", {{"audio", base64(std::string(200, '\x01'))}, {"format", "raw"}}, 100, ""},
      {"WAV 16-bit at 8 kHz: doubled", {{"audio", base64(wav(8000, 16, std::string(160, '\0')))}}, 160, ""},
      {"WAV float at 16 kHz, format RAW reads as WAV", {{"audio", base64(wav(16000, 32, floats(10)))}, {"format", "RAW"}}, 10, ""},
      {"44-byte WAV: none", {{"audio", base64(wav(16000, 16, ""))}}, std::nullopt, ""},
      {"8-bit WAV: none", {{"audio", base64(wav(16000, 8, std::string(20, '\0')))}}, std::nullopt, ""},
      {"line break in Base64", {{"audio", "AAAA\nAAAA"}, {"format", "raw"}}, std::nullopt,
       "[Transcription] Failed to decode base64 audio"},
      {"missing padding", {{"audio", "AAA"}, {"format", "raw"}}, std::nullopt,
       "[Transcription] Failed to decode base64 audio"},
      {"raw rate 0", {{"audio", base64(floats(4))}, {"format", "raw"}, {"sampleRate", 0}}, std::nullopt,
       "[Transcription] Dropping remote audio with unsupported sample rate 0 Hz"},
      {"raw rate 1 Hz", {{"audio", base64(floats(4))}, {"format", "raw"}, {"sampleRate", 1}}, std::nullopt,
       "unsupported sample rate 1 Hz"},
      {"WAV rate 0", {{"audio", base64(wav(0, 16, std::string(20, '\0')))}}, std::nullopt,
       "unsupported sample rate 0 Hz"},
      {"no audio", Json::object(), std::nullopt, "[ClaudeCode] Invalid audio chunk - missing deviceId or audio"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    remote.calls.clear();
    c.payload["deviceId"] = "phone";
    if (c.name == "no audio") c.payload.erase("deviceId");
    const Json message = {{"type", "VOXLET_AUDIO_CHUNK"}, {"payload", c.payload}};
    if (c.samples) {
      deliver(message, [&] { return !remote.calls.empty(); });
      ASSERT_EQ(remote.calls.size(), 1u);
      EXPECT_EQ(remote.calls[0].samples, *c.samples);
    } else {
      // A marker message afterwards proves the chunk has been handled.
      relay.sendToAll(message.dump());
      deliver({{"type", "VOXLET_SPEECH_START"}, {"payload", {{"deviceId", "marker"}}}},
              [&] { return !remote.calls.empty(); });
      EXPECT_EQ(remote.calls.size(), 1u);
      EXPECT_EQ(remote.calls[0].what, "speechStart");
      if (!c.logLine.empty()) {
        EXPECT_TRUE(logs.contains(c.logLine)) << c.logLine;
      }
    }
  }
}

// What the relay sends waits for the main thread only up to the caps: past
// them the socket's reader waits (the socket is not read, and TCP slows the
// relay), so a burst cannot bury the window's own work, a key tap included,
// behind it. Nothing is lost and the order stays; a message above the byte
// cap waits alone. A client dropped while its reader waits does not hang.
TEST_F(RelayClientTest, WhatWaitsForTheMainThreadIsBounded) {
  relay.start();
  const auto remake = [&](size_t messages, size_t bytes) {
    client.reset();
    RelayClientDependencies deps;
    deps.main = &executor;
    deps.makeSocket = QtWebSocketClient::factory();
    deps.service = &service;
    deps.forwarder = &forwarder;
    deps.remoteSessions = &remote;
    deps.keepAliveInterval = Duration::zero();
    deps.maxInboundWaitingMessages = messages;
    deps.maxInboundWaitingBytes = bytes;
    client = std::make_unique<ClaudeCodeWebSocketClient>(std::move(deps));
    client->projectId = "p1";
    connectTo(relay.port());
    ASSERT_TRUE(executor.runUntil([&] { return client->isConnected.get() && relay.openCount() == 1; }));
    forwarder.forwarded.clear();
  };
  const auto burst = [&](int count, size_t padding) {
    for (int i = 0; i < count; ++i)
      relay.sendToAll(Json{{"type", "CLAUDE_LIST_REQ"}, {"payload", {{"n", i}, {"pad", std::string(padding, 'x')}}}}
                          .dump());
  };
  // The main thread runs nothing until the reader waits for room.
  const auto readerWaits = [&] {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!client->inboundState().readerWaiting && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::yield();
    return client->inboundState().readerWaiting;
  };
  const auto handledInOrder = [&](int count) {
    ASSERT_TRUE(executor.runUntil([&] { return forwarder.forwarded.size() == static_cast<size_t>(count); }));
    for (int i = 0; i < count; ++i) EXPECT_EQ(forwarder.forwarded[static_cast<size_t>(i)]["payload"]["n"], i);
  };

  // By count.
  remake(3, 1024 * 1024);
  burst(20, 1000);
  ASSERT_TRUE(readerWaits());
  EXPECT_EQ(client->inboundState().messages, 3u);
  handledInOrder(20);
  EXPECT_EQ(client->inboundState().peakMessages, 3u);
  EXPECT_EQ(client->inboundState().messages, 0u);

  // By bytes: two of these fit under the cap, never three; one larger than
  // the cap goes alone.
  remake(64, 100'000);
  burst(10, 40'000);
  relay.sendToAll(Json{{"type", "CLAUDE_LIST_REQ"}, {"payload", {{"n", 10}, {"pad", std::string(150'000, 'x')}}}}.dump());
  ASSERT_TRUE(readerWaits());
  EXPECT_EQ(client->inboundState().messages, 2u);
  handledInOrder(11);
  EXPECT_EQ(client->inboundState().peakMessages, 2u);
  EXPECT_LT(client->inboundState().peakBytes, 160'000u);

  // Dropped while its reader waits.
  remake(1, 1024 * 1024);
  burst(5, 10);
  ASSERT_TRUE(readerWaits());
  client.reset();
  executor.runUntilIdle();
  EXPECT_LE(forwarder.forwarded.size(), 1u);
}

}  // namespace
}  // namespace voxlet
