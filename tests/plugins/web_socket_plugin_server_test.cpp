// The plugin server over real loopback sockets: Qt's WebSocket listener on an
// ephemeral port, our own WebSocket client, virtual time for the polling and
// the restart delay, and fakes for the application state and entity sessions.

#include "plugins/web_socket_plugin_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/async/serial_queue.h"
#include "platform/process.h"
#include "platform/linux/net/qt_websocket_server.h"
#include "platform/uuid.h"
#include "support/log_capture.h"
#include "support/virtual_time_executor.h"
#include "support/websocket_test_client.h"

namespace voxlet {
namespace {

using testing::LogCapture;
using testing::VirtualTimeExecutor;
using testing::WebSocketTestClient;
using Json = nlohmann::json;

struct FakeApplication final : PluginApplication {
  RecordingSnapshot state;
  std::string original;
  bool meeting = false;
  std::optional<std::string> refusal;
  int starts = 0, stops = 0, cancels = 0, meetingOn = 0, meetingOff = 0;

  RecordingSnapshot recordingState() const override { return state; }
  std::string originalTranscription() const override { return original; }
  bool isMeetingMode() const override { return meeting; }
  std::optional<std::string> startRefusal() const override { return refusal; }
  void startRecording() override { ++starts; }
  void stopRecording() override {
    ++stops;
    state = {Phase::transcribing, {}};
  }
  void cancelRecording() override {
    ++cancels;
    if (state.phase == Phase::recording) state = {Phase::idle, {}};
  }
  void enableMeetingMode() override { ++meetingOn; }
  void disableMeetingMode() override { ++meetingOff; }
};

struct FakeEntitySessions final : PluginEntitySessions {
  std::mutex mutex;
  std::map<std::string, LabelledNames> sessions;
  Extraction next;  // what processText finds

  void openSession(const std::string& id) override {
    std::lock_guard lock(mutex);
    sessions[id] = {};
  }
  Extraction processText(const std::string&, const std::optional<std::string>& id) override {
    std::lock_guard lock(mutex);
    if (id)
      for (const auto& [label, names] : next.entities)
        for (const auto& n : names) sessions[*id][label].push_back(n);
    return next;
  }
  LabelledNames sessionEntities(const std::optional<std::string>& id) override {
    std::lock_guard lock(mutex);
    if (!id || !sessions.count(*id)) return {};
    return sessions[*id];
  }
  void removeSession(const std::string& id) override {
    std::lock_guard lock(mutex);
    sessions.erase(id);
  }
};

// One connected client and how far the test has read its messages.
struct Peer {
  std::unique_ptr<WebSocketTestClient> ws;
  size_t read = 0;
  std::string id;
};

class PluginServerTest : public ::testing::Test {
 protected:
  PluginServerTest() { server = makeServer(0); }

  std::unique_ptr<WebSocketPluginServer> makeServer(uint16_t port) {
    PluginServerDependencies deps;
    deps.main = &exec;
    deps.makeListener = QtWebSocketServer::factory("plugin-server-test");
    deps.port = port;
    deps.application = [this]() -> PluginApplication* { return appPresent ? &app : nullptr; };
    deps.entitySessions = &entities;
    deps.entityExecutor = &entityQueue;
    return std::make_unique<WebSocketPluginServer>(std::move(deps));
  }

  void startServer() {
    server->start();
    ASSERT_TRUE(exec.runUntil([&] { return server->isRunning.get(); }));
  }

  Peer connect(const std::optional<std::string>& origin = std::nullopt) {
    Peer peer{std::make_unique<WebSocketTestClient>(&exec), 0, {}};
    EXPECT_EQ(peer.ws->connect(*server->listeningPort(), origin), 101);
    Json greeting = next(peer);
    EXPECT_EQ(greeting["type"], "connected");
    peer.id = greeting["payload"]["clientId"].get<std::string>();
    return peer;
  }

  Json next(Peer& peer) {
    const bool arrived = exec.runUntil([&] { return peer.ws->messageCount() > peer.read; });
    if (!arrived) {
      ADD_FAILURE() << "no message arrived";
      return Json();
    }
    return Json::parse(peer.ws->messages()[peer.read++]);
  }

  Json request(Peer& peer, const Json& message) {
    peer.ws->sendText(message.dump());
    return next(peer);
  }

  static Json envelope(const std::string& type, Json payload = Json::object()) {
    return Json{{"id", "client-1"}, {"type", type}, {"payload", std::move(payload)}};
  }

  // Every message the server sends a client before a "pong" (a client's
  // messages are answered in order, so this shows what an earlier request
  // caused and nothing more).
  std::vector<Json> drainUntilPong(Peer& peer) {
    peer.ws->sendText(envelope("ping").dump());
    std::vector<Json> before;
    for (;;) {
      Json message = next(peer);
      if (message.is_null() || message["type"] == "pong") return before;
      before.push_back(std::move(message));
    }
  }

  void expectError(const Json& reply, const std::string& code, const std::string& text) {
    EXPECT_EQ(reply["type"], "error");
    EXPECT_EQ(reply["payload"]["code"], code);
    EXPECT_EQ(reply["payload"]["message"], text);
  }

  VirtualTimeExecutor exec;
  SerialQueue entityQueue{"entities", exec};
  FakeApplication app;
  bool appPresent = true;
  FakeEntitySessions entities;
  std::unique_ptr<WebSocketPluginServer> server;
};

// --- transport -------------------------------------------------------------------

TEST_F(PluginServerTest, StartIsRefusedWhileTheLastRecordingIsStartedOrProcessed) {
  startServer();
  Peer peer = connect();
  for (const char* reason : {"A recording is being started", "Previous recording is still being processed"}) {
    app.refusal = reason;
    expectError(request(peer, envelope("start_recording")), "recording_in_progress", reason);
    EXPECT_EQ(app.starts, 0);
    EXPECT_FALSE(request(peer, envelope("get_status"))["payload"]["isRecording"].get<bool>());
  }
  app.refusal.reset();
  peer.ws->sendText(envelope("start_recording").dump());
  EXPECT_EQ(next(peer)["type"], "recording_started");
  EXPECT_EQ(app.starts, 1);
}

TEST_F(PluginServerTest, GreetsEveryClientFirstWithItsOwnIdAndCountsThem) {
  startServer();
  Peer a = connect();
  Peer b = connect();
  EXPECT_EQ(a.id.size(), 36u);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.id, Uuid::parse(a.id)->uuidString());  // upper-case canonical form
  EXPECT_EQ(server->connectedClients.get(), 2);

  b.ws->close();
  ASSERT_TRUE(exec.runUntil([&] { return server->connectedClients.get() == 1; }));
}

TEST_F(PluginServerTest, MalformedInputIsAnsweredWithInvalidMessageAndTheConnectionStays) {
  startServer();
  Peer peer = connect();
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::vector<std::string> cases = {
      "[1,2]",
      "\"ping\"",
      "{\"payload\":{}}",
      "{\"type\":5}",
      "{\"type\":\"ping\"",
      "not json at all",
      "",
      "{\"type\":\"unknown\",\"payload\":" + deep + "}",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    peer.ws->sendText(text);
    expectError(next(peer), "invalid_message", "Could not parse JSON or missing type");
  }
  // A binary frame that is not UTF-8.
  peer.ws->sendBinary(std::string("{\"type\":\"\xff\xfe\"}"));
  expectError(next(peer), "invalid_message", "Could not parse JSON or missing type");
  // Binary frames holding JSON are served like text frames.
  peer.ws->sendBinary(envelope("ping").dump());
  EXPECT_EQ(next(peer)["type"], "pong");

  for (const Json& ping : {Json{{"type", "ping"}}, Json{{"type", "ping"}, {"payload", "text"}}}) {
    Json pong = request(peer, ping);
    EXPECT_EQ(pong["type"], "pong");
    EXPECT_EQ(pong["payload"], Json::object());
    EXPECT_EQ(pong["id"].get<std::string>().size(), 36u);
  }
  EXPECT_FALSE(peer.ws->isClosed());
}

// What a plugin chose (its message type, payload keys, plugin name)
// reaches the log escaped and cut short: a plugin can neither write a
// line of its own into the log nor make one line fill it.
TEST_F(PluginServerTest, APluginsStringsCannotForgeOrFloodLogLines) {
  LogCapture logs;
  startServer();
  Peer peer = connect();
  const std::string forged = "\n[ClaudeCode] [PluginServer] Recording started by plugin: someone";
  Json manyKeys = Json::object();
  for (int i = 0; i < 1000; ++i) manyKeys["key" + std::to_string(i) + forged] = i;
  peer.ws->sendText(envelope("CUSTOM" + forged + std::string(5000, 'x'), manyKeys).dump());
  peer.ws->sendText(envelope("register", {{"pluginName", "name" + forged + "\r\x1b[1A"}}).dump());
  drainUntilPong(peer);

  const auto lines = logs.lines();
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    SCOPED_TRACE(line.substr(0, 300));
    EXPECT_EQ(line.find_first_of("\r\n\x1b"), std::string::npos);
    EXPECT_LT(line.size(), 4000u);
  }
  const std::string escaped = "\\n[ClaudeCode] [PluginServer] Recording started by plugin: someone";
  EXPECT_TRUE(logs.contains("type=CUSTOM" + escaped + std::string(9, 'x') + "... (5071 bytes), payloadKeys=["));
  EXPECT_TRUE(logs.contains("(1000 keys)]"));
  EXPECT_TRUE(logs.contains("Plugin registered: name" + escaped + "\\r\\x1b[1A -> " + peer.id));
}

TEST_F(PluginServerTest, BrokenFramesCloseOnlyThatConnection) {
  startServer();
  Peer healthy = connect();
  Peer badText = connect();
  Peer garbage = connect();
  badText.ws->sendText(std::string("\xff\xfe\xfd"));  // a text frame must hold UTF-8
  garbage.ws->sendRaw(std::string("\x8F\xFF\x00\x01garbage", 11));
  ASSERT_TRUE(exec.runUntil([&] { return server->connectedClients.get() == 1; }));
  EXPECT_EQ(request(healthy, envelope("ping"))["type"], "pong");
}

TEST_F(PluginServerTest, BroadcastsShareOneIdAndUnknownTypesReachEveryClientUnchanged) {
  startServer();
  Peer a = connect();
  Peer b = connect();

  server->broadcastModeChanged("meeting");
  Json first = next(a), second = next(b);
  EXPECT_EQ(first["type"], "mode_changed");
  EXPECT_EQ(first["payload"]["mode"], "meeting");
  EXPECT_TRUE(first["payload"]["ts"].is_number_integer());
  EXPECT_EQ(first["id"], second["id"]);

  const Json custom = {{"id", "mine"}, {"type", "custom_event"}, {"payload", {{"x", 1}}}, {"extra", true}};
  a.ws->sendText(custom.dump());
  EXPECT_EQ(next(a), custom);
  EXPECT_EQ(next(b), custom);

  // "CLAUDE_" types from a registered client go to the plugin registered as
  // "claude_code" only.
  const Json screen = {{"type", "CLAUDE_STATUS"}, {"payload", {{"s", "x"}}}};
  request(a, envelope("register", {{"pluginName", "notes"}}));
  a.ws->sendText(screen.dump());
  EXPECT_TRUE(drainUntilPong(a).empty());
  EXPECT_TRUE(drainUntilPong(b).empty());
  request(b, envelope("register", {{"pluginName", "claude_code"}}));
  a.ws->sendText(screen.dump());
  EXPECT_EQ(next(b), screen);
  EXPECT_TRUE(drainUntilPong(a).empty());
}

TEST_F(PluginServerTest, OnlyLocalProgramsAndBrowserExtensionsMayConnect) {
  startServer();
  struct Case {
    std::optional<std::string> origin;
    int status;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 101},
      {"chrome-extension://abcdefghijklmnop", 101},
      {"moz-extension://4b1c2f7e-1111-2222-3333-444455556666", 101},
      {"https://example.com", 403},
      {"http://localhost:3000", 403},
      {"null", 403},
      {"file://", 403},
      {"chrome-extension://", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin.value_or("(none)"));
    WebSocketTestClient client(&exec);
    EXPECT_EQ(client.connect(*server->listeningPort(), c.origin), c.status);
  }
  ASSERT_TRUE(exec.runUntil([&] { return server->connectedClients.get() == 0; }));
}

// The server looks up who holds each peer's socket: this user's programs,
// over either address family, are served.
TEST_F(PluginServerTest, ListensOnLoopbackForBothAddressFamilies) {
  LogCapture logs;
  startServer();
  Peer v4 = connect();
  EXPECT_EQ(request(v4, envelope("ping"))["type"], "pong");
  WebSocketTestClient v6(&exec);
  const int status = v6.connect(*server->listeningPort(), std::nullopt, "::1");
  if (status == -1) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_EQ(status, 101);
  ASSERT_TRUE(exec.runUntil([&] { return server->connectedClients.get() == 2; }));
  EXPECT_FALSE(logs.contains("Refused connection"));
}

// Every local user can reach the port, and a web page can make the browser
// connect again and again: refusals are counted and logged as one line a
// minute (and at stop), never one line per connection.
TEST_F(PluginServerTest, RefusedConnectionsAreSummedUpOnceAMinute) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as a second user (setpriv --reuid=65534) needs root";
  LogCapture logs;
  startServer();
  constexpr int kPeers = 30;
  // Each connection waits until the server has closed it.
  const std::string script = "for i in $(seq " + std::to_string(kPeers) + "); do exec {fd}<>/dev/tcp/127.0.0.1/" +
                             std::to_string(*server->listeningPort()) +
                             " || exit 3; read -r -t 20 -u \"$fd\" _; exec {fd}<&-; done\n";
  const auto run = Process::run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "/bin/bash",
                                 "-c", script});
  ASSERT_TRUE(run.ok()) << run.error().message;
  ASSERT_EQ(run.value().exitCode, 0) << run.value().standardError;
  for (int i = 0; i < 2; ++i) {
    WebSocketTestClient page(&exec);
    EXPECT_EQ(page.connect(*server->listeningPort(), "https://example.com"), 403);
  }
  // Served after every refusal before it.
  Peer own = connect();

  auto refusalLines = [&] {
    std::vector<std::string> found;
    for (const auto& line : logs.lines())
      if (line.find("Refused") != std::string::npos) found.push_back(line);
    return found;
  };
  EXPECT_THAT(refusalLines(), ::testing::IsEmpty());
  exec.advance(WebSocketPluginServer::kRefusalSummaryInterval - std::chrono::milliseconds(1));
  EXPECT_THAT(refusalLines(), ::testing::IsEmpty());
  exec.advance(std::chrono::milliseconds(1));
  EXPECT_THAT(refusalLines(), ::testing::ElementsAre(::testing::HasSubstr(
                                  "[PluginServer] Refused 32 connections in the last minute: 30 from processes of "
                                  "other users (user 65534); 2 from refused origins (https://example.com)")));
  exec.advance(WebSocketPluginServer::kRefusalSummaryInterval);
  EXPECT_EQ(refusalLines().size(), 1u);

  WebSocketTestClient page(&exec);
  EXPECT_EQ(page.connect(*server->listeningPort(), "null"), 403);
  server->stop();
  EXPECT_THAT(refusalLines(), ::testing::ElementsAre(::testing::_, ::testing::HasSubstr(
                                  "Refused 1 connection in the last minute: 1 from refused origins (null)")));
}

// However many programs connect, the server holds at most its cap of
// connections (each a descriptor or two): the next one is closed at once,
// before any greeting, and counted in the minute's refusal line.
TEST_F(PluginServerTest, ConnectionsBeyondTheCapAreTurnedAway) {
  LogCapture logs;
  startServer();
  std::vector<Peer> peers;
  for (size_t i = 0; i < WebSocketPluginServer::kMaxConnections; ++i) peers.push_back(connect());
  ASSERT_TRUE(exec.runUntil([&] {
    return server->connectedClients.get() == static_cast<int>(WebSocketPluginServer::kMaxConnections);
  }));

  WebSocketTestClient beyond(&exec);
  ASSERT_EQ(beyond.connect(*server->listeningPort()), 101);
  ASSERT_TRUE(exec.runUntil([&] { return beyond.isClosed(); }));
  EXPECT_EQ(beyond.messageCount(), 0u);
  EXPECT_EQ(server->connectedClients.get(), static_cast<int>(WebSocketPluginServer::kMaxConnections));
  exec.advance(WebSocketPluginServer::kRefusalSummaryInterval);
  EXPECT_TRUE(logs.contains("Refused 1 connection in the last minute: 1 while the most connections were open"));

  // A place that comes free is taken again.
  peers.back().ws->close();
  ASSERT_TRUE(exec.runUntil([&] {
    return server->connectedClients.get() == static_cast<int>(WebSocketPluginServer::kMaxConnections) - 1;
  }));
  peers.push_back(connect());
  EXPECT_FALSE(peers.back().id.empty());
}

// A connection that completed the handshake and then reads nothing more.
int silentPeer(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  const std::string upgrade = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(upgrade.size())) return -1;
  std::string answer;
  char c = 0;
  while (answer.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) answer.push_back(c);
  return answer.starts_with("HTTP/1.1 101") ? fd : -1;
}

// Broadcasts must not pile up in memory for a client that stopped reading:
// it is disconnected; a client that reads keeps everything.
TEST_F(PluginServerTest, AClientThatStopsReadingIsDisconnectedNotBufferedForever) {
  LogCapture logs;
  startServer();
  Peer reader = connect();
  const int silent = silentPeer(*server->listeningPort());
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(exec.runUntil([&] { return server->connectedClients.get() == 2; }));
  const Json big = {{"type", "custom_event"}, {"payload", {{"x", std::string(1 << 20, 'a')}}}};
  int sent = 0;
  for (; sent < 64 && server->connectedClients.get() == 2; ++sent) {
    server->broadcast(big);
    EXPECT_EQ(next(reader)["type"], "custom_event");
  }
  ASSERT_TRUE(exec.runUntil([&] { return server->connectedClients.get() == 1; }))
      << "still connected after " << sent << " MiB";
  EXPECT_TRUE(logs.contains("The peer stopped reading."));
  EXPECT_EQ(request(reader, envelope("ping"))["type"], "pong");
  ::close(silent);
}

// A client that sends faster than the main thread handles cannot pile its
// messages up there: past the cap they are dropped with one error, what was
// queued is still answered, other clients are served, and the client is
// served again once its backlog is handled.
TEST_F(PluginServerTest, AFloodingClientIsCappedAndToldWhileOthersAreServed) {
  LogCapture logs;
  startServer();
  Peer calm = connect();
  Peer flooder = connect();
  exec.runUntilIdle();
  constexpr size_t kCap = WebSocketPluginServer::kMaxQueuedMessages;
  // Nothing runs on the main thread meanwhile, so the first kCap are queued
  // and the one after them is the first to be dropped.
  for (size_t i = 0; i <= kCap; ++i) flooder.ws->sendText(envelope("ping").dump());
  ASSERT_TRUE(exec.waitForReady(kCap + 1));
  std::vector<Json> replies;
  for (size_t i = 0; i <= kCap; ++i) replies.push_back(next(flooder));
  for (size_t i = 0; i < kCap; ++i) ASSERT_EQ(replies[i]["type"], "pong") << i;
  expectError(replies[kCap], "too_many_requests", "Too many messages waiting; send fewer at a time");
  EXPECT_TRUE(logs.contains("Dropping messages from " + flooder.id));

  EXPECT_EQ(request(calm, envelope("ping"))["type"], "pong");
  EXPECT_EQ(request(flooder, envelope("ping"))["type"], "pong");
  EXPECT_EQ(server->connectedClients.get(), 2);
}

TEST_F(PluginServerTest, StartStopAndRestart) {
  LogCapture logs;
  startServer();
  server->start();
  EXPECT_TRUE(logs.contains("[ClaudeCode] [PluginServer] Already running"));
  Peer peer = connect();
  request(peer, envelope("register", {{"clientType", "chrome_extension"}, {"pluginName", "ext"}}));
  request(peer, envelope("start_recording"));

  server->stop();
  EXPECT_FALSE(server->isRunning.get());
  EXPECT_EQ(server->connectedClients.get(), 0);
  EXPECT_FALSE(server->isChromeExtensionConnected.get());
  EXPECT_TRUE(server->connectedPluginNames.get().empty());
  EXPECT_FALSE(server->recordingOwner());
  ASSERT_TRUE(exec.runUntil([&] { return peer.ws->isClosed(); }));
  EXPECT_EQ(app.cancels, 0);  // stopping cancels no recording

  startServer();
  Peer again = connect();
  EXPECT_EQ(server->connectedClients.get(), 1);
}

TEST_F(PluginServerTest, APortInUseIsRetriedEveryFiveSeconds) {
  LogCapture logs;
  const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t size = sizeof address;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &size);
  const uint16_t port = ntohs(address.sin_port);

  server = makeServer(port);
  server->start();
  ASSERT_TRUE(exec.runUntil([&] { return logs.contains("[PluginServer] Failed: "); }));
  EXPECT_FALSE(server->isRunning.get());

  ::close(blocker);
  exec.advance(std::chrono::milliseconds(4900));
  EXPECT_FALSE(server->isRunning.get());
  exec.advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(exec.runUntil([&] { return server->isRunning.get(); }));
  EXPECT_EQ(server->listeningPort(), port);
}

// --- recording control -------------------------------------------------------------

TEST_F(PluginServerTest, StatusAndRegistration) {
  startServer();
  Peer peer = connect();
  Json status = request(peer, envelope("get_status"));
  EXPECT_EQ(status["type"], "status");
  EXPECT_EQ(status["payload"],
            (Json{{"isRecording", false}, {"recordingOwner", nullptr}, {"connectedClients", 1},
                  {"chromeExtensionConnected", false}, {"registeredPlugins", Json::array()}}));

  struct Case {
    Json payload;
    Json reply;
  };
  const std::vector<Case> cases = {
      {{{"pluginName", "notes"}}, {{"clientType", "generic"}, {"pluginName", "notes"}}},
      {{{"clientType", 7}}, {{"clientType", "generic"}, {"pluginName", nullptr}}},
      {{{"clientType", "chrome_extension"}, {"pluginName", 3}}, {{"clientType", "chrome_extension"}, {"pluginName", nullptr}}},
  };
  for (const auto& c : cases) {
    Json reply = request(peer, envelope("register", c.payload));
    EXPECT_EQ(reply["type"], "registered");
    Json expected = c.reply;
    expected["clientId"] = peer.id;
    EXPECT_EQ(reply["payload"], expected) << c.payload;
  }
  EXPECT_EQ(server->connectedPluginNames.get(), std::vector<std::string>{"notes"});
  EXPECT_TRUE(server->isChromeExtensionConnected.get());
  status = request(peer, envelope("get_status"));
  EXPECT_EQ(status["payload"]["chromeExtensionConnected"], true);
  EXPECT_EQ(status["payload"]["registeredPlugins"], Json::array({"notes"}));

  peer.ws->close();
  ASSERT_TRUE(exec.runUntil([&] { return server->connectedClients.get() == 0; }));
  EXPECT_FALSE(server->isChromeExtensionConnected.get());
  EXPECT_TRUE(server->connectedPluginNames.get().empty());
}

// A name belongs to the client that registered it last, and to nobody once
// that client has gone or taken another name.
TEST_F(PluginServerTest, ANameMapsToTheClientThatHoldsItNow) {
  startServer();
  Peer older = connect();
  Peer newer = connect();
  request(older, envelope("register", {{"pluginName", "claude_code"}}));
  request(newer, envelope("register", {{"pluginName", "claude_code"}}));
  EXPECT_EQ(server->clientIdForPlugin("claude_code"), newer.id);
  EXPECT_EQ(server->pluginNameOf(older.id), std::nullopt);

  older.ws->close();
  ASSERT_TRUE(exec.runUntil([&] { return server->connectedClients.get() == 1; }));
  EXPECT_EQ(server->clientIdForPlugin("claude_code"), newer.id);
  EXPECT_EQ(server->connectedPluginNames.get(), std::vector<std::string>{"claude_code"});
  const Json relayed = {{"id", "r1"}, {"type", "CLAUDE_LIST_REQ"}, {"payload", Json::object()}};
  server->forwardFromRelay(relayed);
  EXPECT_EQ(next(newer), relayed);

  request(newer, envelope("register", {{"pluginName", "notes"}}));
  EXPECT_EQ(server->clientIdForPlugin("claude_code"), std::nullopt);
  EXPECT_EQ(server->clientIdForPlugin("notes"), newer.id);
  EXPECT_EQ(server->connectedPluginNames.get(), std::vector<std::string>{"notes"});
}

TEST_F(PluginServerTest, RefusalsNeedNoStateChange) {
  startServer();
  Peer peer = connect();
  expectError(request(peer, envelope("stop_recording")), "not_recording", "No recording in progress");

  app.state = {PluginApplication::Phase::recording, {}};
  expectError(request(peer, envelope("start_recording")), "recording_in_progress",
              "Recording already in progress via app");

  for (const Json& payload : {Json{{"mode", "MEETING"}}, Json::object(), Json{{"mode", 1}}}) {
    Json reply = request(peer, envelope("set_mode", payload));
    expectError(reply, "invalid_mode", "mode must be \"meeting\" or \"solo\"");
    EXPECT_EQ(reply["payload"]["message"].get<std::string>().size(), 32u);
  }

  appPresent = false;
  for (const Json& message : {envelope("start_recording"), envelope("stop_recording"),
                              envelope("set_mode", {{"mode", "solo"}})})
    expectError(request(peer, message), "app_not_ready", "App not initialized");
  EXPECT_EQ(app.starts + app.stops + app.meetingOn + app.meetingOff, 0);
}

TEST_F(PluginServerTest, SetModeSwitchesWithoutAReply) {
  startServer();
  Peer peer = connect();
  peer.ws->sendText(envelope("set_mode", {{"mode", "meeting"}}).dump());
  peer.ws->sendText(envelope("set_mode", {{"mode", "solo"}}).dump());
  EXPECT_TRUE(drainUntilPong(peer).empty());
  EXPECT_EQ(app.meetingOn, 1);
  EXPECT_EQ(app.meetingOff, 1);
}

TEST_F(PluginServerTest, ThePluginThatStartsARecordingOwnsIt) {
  startServer();
  Peer owner = connect();
  Peer other = connect();

  Json started = request(owner, envelope("start_recording"));
  EXPECT_EQ(started["type"], "recording_started");
  EXPECT_EQ(started["payload"]["startedBy"], owner.id);
  EXPECT_EQ(next(other)["type"], "recording_started");
  EXPECT_EQ(app.starts, 1);
  Json status = request(other, envelope("get_status"));
  EXPECT_EQ(status["payload"]["isRecording"], true);
  EXPECT_EQ(status["payload"]["recordingOwner"], owner.id);

  app.state = {PluginApplication::Phase::recording, {}};
  expectError(request(other, envelope("start_recording")), "recording_in_progress",
              "Another plugin client is recording (owner: " + owner.id + ")");

  // The owner's disconnection cancels the recording and tells everyone left.
  owner.ws->abort();
  Json cancelled = next(other);
  EXPECT_EQ(cancelled["type"], "recording_cancelled");
  EXPECT_EQ(cancelled["payload"], (Json{{"reason", "owner_disconnected"}}));
  EXPECT_EQ(app.cancels, 1);
  EXPECT_EQ(app.state.phase, PluginApplication::Phase::idle);
  EXPECT_FALSE(server->recordingOwner());
}

TEST_F(PluginServerTest, OwnershipEndsWithTheOwnedRecordingHoweverItEnds) {
  startServer();
  Peer owner = connect();
  Peer other = connect();
  request(owner, envelope("start_recording"));
  next(other);

  // The recording starts, and the user stops it with the key.
  server->broadcastStateChanged("recording", std::nullopt, "mic", "R1");
  server->broadcastStateChanged("transcribing", std::nullopt, "mic", "R1");
  EXPECT_FALSE(server->recordingOwner());
  owner.ws->abort();
  ASSERT_TRUE(exec.runUntil([&] { return server->connectedClients.get() == 1; }));
  EXPECT_EQ(app.cancels, 0);

  // A start that the application refuses ends the ownership too.
  request(other, envelope("start_recording"));
  server->broadcastStateChanged("error", "VAD not ready. Please wait or restart the app.", "mic", std::nullopt);
  EXPECT_FALSE(server->recordingOwner());
}

TEST_F(PluginServerTest, AfterAPluginStopTheTranscriptionIsPolledAndBroadcast) {
  startServer();
  Peer stopper = connect();
  Peer listener = connect();
  request(stopper, envelope("start_recording"));
  next(listener);
  app.state = {PluginApplication::Phase::recording, {}};

  // Anyone may stop it.
  Json stopped = request(listener, envelope("stop_recording"));
  EXPECT_EQ(stopped["type"], "recording_stopped");
  EXPECT_EQ(stopped["payload"]["stoppedBy"], listener.id);
  EXPECT_EQ(next(stopper)["type"], "recording_stopped");
  EXPECT_EQ(app.stops, 1);
  EXPECT_FALSE(server->recordingOwner());

  exec.advance(std::chrono::milliseconds(1000));
  EXPECT_TRUE(drainUntilPong(listener).empty());
  app.state = {PluginApplication::Phase::done, "Hello world"};
  app.original = "hello world";
  {
    // Without debug logging the journal learns the dictation's length only.
    testing::ScopedMinimumLogLevel level(LogLevel::INFO);
    LogCapture logs;
    exec.advance(std::chrono::milliseconds(100));
    EXPECT_TRUE(logs.contains("[PluginServer] Transcription sent: (11 characters)"));
    EXPECT_FALSE(logs.contains("ello world"));
  }
  for (Peer* peer : {&stopper, &listener}) {
    Json result = next(*peer);
    EXPECT_EQ(result["type"], "transcription");
    EXPECT_EQ(result["payload"], (Json{{"text", "Hello world"}, {"originalText", "hello world"}, {"isFinal", true}}));
  }
  exec.advance(std::chrono::seconds(5));  // the polling ended with the result
  EXPECT_TRUE(drainUntilPong(listener).empty());
}

TEST_F(PluginServerTest, PollingWaitsForTheOutcomeHoweverLongItTakes) {
  startServer();
  Peer peer = connect();
  auto stop = [&] {
    app.state = {PluginApplication::Phase::recording, {}};
    EXPECT_EQ(request(peer, envelope("stop_recording"))["type"], "recording_stopped");
  };

  stop();
  app.state = {PluginApplication::Phase::error, "No speech detected"};
  exec.advance(std::chrono::milliseconds(100));
  Json error = next(peer);
  EXPECT_EQ(error["type"], "transcription_error");
  EXPECT_EQ(error["payload"]["error"], "No speech detected");

  // A dictation that takes minutes is answered with its result, not with a
  // failure it never had.
  stop();
  exec.advance(std::chrono::minutes(3));
  EXPECT_TRUE(drainUntilPong(peer).empty());
  app.state = {PluginApplication::Phase::done, "slow words"};
  exec.advance(std::chrono::milliseconds(100));
  Json slow = next(peer);
  EXPECT_EQ(slow["type"], "transcription");
  EXPECT_EQ(slow["payload"]["text"], "slow words");

  stop();
  app.state = {PluginApplication::Phase::idle, {}};
  exec.advance(std::chrono::seconds(31));
  EXPECT_TRUE(drainUntilPong(peer).empty());

  // A new start cancels a running poll.
  stop();
  request(peer, envelope("start_recording"));
  app.state = {PluginApplication::Phase::done, "late"};
  exec.advance(std::chrono::seconds(1));
  for (const Json& m : drainUntilPong(peer)) ADD_FAILURE() << m.dump();
}

// A start refused while the stopped dictation is still transcribed leaves
// its answer coming. The end the application tells while the polling waits is
// that dictation's, even when a recording by the key has begun by the next
// poll (and a plugin's start is refused for it).
TEST_F(PluginServerTest, ARefusedStartKeepsTheAnswerOfTheDictationStillRunning) {
  startServer();
  Peer peer = connect();
  const auto transcriptionsIn = [](const std::vector<Json>& messages) {
    std::vector<Json> out;
    for (const Json& m : messages)
      if (m["type"] == "transcription" || m["type"] == "transcription_error") out.push_back(m);
    return out;
  };

  app.state = {PluginApplication::Phase::recording, {}};
  EXPECT_EQ(request(peer, envelope("stop_recording"))["type"], "recording_stopped");
  app.refusal = "The last recording is still being processed";
  expectError(request(peer, envelope("start_recording")), "recording_in_progress",
              "The last recording is still being processed");
  exec.advance(std::chrono::seconds(1));
  app.state = {PluginApplication::Phase::done, "Hello world"};
  app.original = "hello world";
  exec.advance(std::chrono::milliseconds(100));
  Json result = next(peer);
  EXPECT_EQ(result["type"], "transcription");
  EXPECT_EQ(result["payload"], (Json{{"text", "Hello world"}, {"originalText", "hello world"}, {"isFinal", true}}));
  EXPECT_EQ(app.starts, 0);

  app.refusal.reset();
  app.state = {PluginApplication::Phase::recording, {}};
  EXPECT_EQ(request(peer, envelope("stop_recording"))["type"], "recording_stopped");
  app.state = {PluginApplication::Phase::done, "first"};
  app.original = "first";
  server->broadcastStateChanged("done", std::nullopt, "mic", "R1");
  app.state = {PluginApplication::Phase::recording, {}};
  app.original = "";
  server->broadcastStateChanged("recording", std::nullopt, "mic", "R2");
  peer.ws->sendText(envelope("start_recording").dump());
  exec.advance(std::chrono::milliseconds(100));
  std::vector<Json> told = transcriptionsIn(drainUntilPong(peer));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0]["type"], "transcription");
  EXPECT_EQ(told[0]["payload"]["text"], "first");
  EXPECT_EQ(told[0]["payload"]["originalText"], "first");
  app.state = {PluginApplication::Phase::done, "second"};
  exec.advance(std::chrono::seconds(1));
  EXPECT_TRUE(transcriptionsIn(drainUntilPong(peer)).empty());
}

// --- broadcasts ----------------------------------------------------------------------

TEST_F(PluginServerTest, StateAndSegmentBroadcastsCarryTheirOptionalKeysOnlyWhenGiven) {
  startServer();
  Peer peer = connect();

  server->broadcastStateChanged("idle", std::nullopt, "mic", std::nullopt);
  Json idle = next(peer)["payload"];
  EXPECT_EQ(idle["state"], "idle");
  EXPECT_EQ(idle["audioType"], "mic");
  EXPECT_FALSE(idle.contains("error"));
  EXPECT_FALSE(idle.contains("recordingId"));
  const int64_t wallMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(exec.now().time_since_epoch()).count();
  EXPECT_EQ(idle["ts"], wallMs);

  server->broadcastStateChanged("error", "failed to start", "system", std::nullopt);
  Json failed = next(peer)["payload"];
  EXPECT_EQ(failed["error"], "failed to start");
  EXPECT_EQ(failed["audioType"], "system");

  server->broadcastIntermediateText("", "mic", 0, 10, std::nullopt, std::nullopt, "R1");
  server->broadcastIntermediateText("plain", "mic", std::nullopt, std::nullopt, std::nullopt,
                                    std::vector<SpeakerTimelineEntry>{}, std::nullopt);
  Json plain = next(peer);
  EXPECT_EQ(plain["type"], "intermediate_text");
  EXPECT_EQ(plain["payload"]["mode"], "solo");
  for (const char* key : {"speechStartMs", "speechEndMs", "speakerIndex", "recordingId", "speakerTimeline"})
    EXPECT_FALSE(plain["payload"].contains(key)) << key;

  app.meeting = true;
  server->broadcastIntermediateText("full", "system", 1200, 3400, 2,
                                    std::vector<SpeakerTimelineEntry>{{1200, 2, 800}, {2000, -1, 1400}}, "R2");
  Json full = next(peer)["payload"];
  EXPECT_EQ(full["mode"], "meeting");
  EXPECT_EQ(full["speechStartMs"], 1200);
  EXPECT_EQ(full["speechEndMs"], 3400);
  EXPECT_EQ(full["speakerIndex"], 2);
  EXPECT_EQ(full["recordingId"], "R2");
  EXPECT_EQ(full["speakerTimeline"], (Json::parse(R"([{"timestampMs":1200,"speakerIndex":2,"durationMs":800},
                                                       {"timestampMs":2000,"speakerIndex":-1,"durationMs":1400}])")));
  appPresent = false;
  server->broadcastTranscriptionComplete("t", std::nullopt, "system", std::nullopt);
  Json complete = next(peer)["payload"];
  EXPECT_EQ(complete["mode"], "solo");
  EXPECT_FALSE(complete.contains("duration"));
  EXPECT_FALSE(complete.contains("entities"));
}

TEST_F(PluginServerTest, EntitySessionsFollowTheRecording) {
  startServer();
  Peer peer = connect();
  server->broadcastStateChanged("recording", std::nullopt, "mic", "R1");
  EXPECT_EQ(next(peer)["payload"]["recordingId"], "R1");

  // Extraction switched off: no entity message.
  server->broadcastIntermediateText("nothing here", "mic", 0, 900, std::nullopt, std::nullopt, "R1");
  EXPECT_EQ(next(peer)["type"], "intermediate_text");
  exec.runUntilIdle();
  EXPECT_TRUE(drainUntilPong(peer).empty());

  entities.next.entities = {{"person", {"Ada"}}};
  entities.next.nameTagger = {{"PersonalName", {"Ada"}}};
  server->broadcastIntermediateText("Ada wrote it", "mic", 1000, 2000, 0, std::nullopt, "R1");
  EXPECT_EQ(next(peer)["type"], "intermediate_text");
  Json found = next(peer);
  EXPECT_EQ(found["type"], "intermediate_entities");
  EXPECT_EQ(found["payload"]["recordingId"], "R1");
  EXPECT_EQ(found["payload"]["entities"], (Json{{"person", {"Ada"}}}));
  EXPECT_EQ(found["payload"]["nlTaggerEntities"], (Json{{"PersonalName", {"Ada"}}}));
  EXPECT_EQ(found["payload"]["sessionEntities"], (Json{{"person", {"Ada"}}}));

  server->broadcastStateChanged("done", std::nullopt, "mic", "R1");
  server->broadcastTranscriptionComplete("Ada wrote it", 2.0, "mic", "R1");
  next(peer);
  Json complete = next(peer);
  EXPECT_EQ(complete["type"], "transcription_complete");
  EXPECT_EQ(complete["payload"]["entities"], (Json{{"person", {"Ada"}}}));
  EXPECT_TRUE(complete["payload"]["duration"].is_number_float());

  server->broadcastTranscriptionComplete("Ada wrote it", 2.0, "mic", "R1");
  EXPECT_FALSE(next(peer)["payload"].contains("entities"));
}

// The completion comes right after the last segment, while that segment's
// entity step still waits on its queue: the completion must carry its
// entities, end the session for good, and keep later broadcasts behind it.
TEST_F(PluginServerTest, TheCompletionWaitsForTheQueuedEntityStepsOfItsRecording) {
  startServer();
  Peer peer = connect();
  server->broadcastStateChanged("recording", std::nullopt, "mic", "R2");
  next(peer);
  entities.next.entities = {{"person", {"Bo"}}};
  server->broadcastIntermediateText("Bo said so", "mic", 0, 900, std::nullopt, std::nullopt, "R2");
  server->broadcastTranscriptionComplete("Bo said so", 1.0, "mic", "R2");
  server->broadcastModeChanged("solo");
  std::vector<std::string> types;
  Json complete;
  for (int i = 0; i < 4; ++i) {
    Json message = next(peer);
    types.push_back(message["type"]);
    if (message["type"] == "transcription_complete") complete = message;
  }
  EXPECT_EQ(types, (std::vector<std::string>{"intermediate_text", "intermediate_entities", "transcription_complete",
                                             "mode_changed"}));
  EXPECT_EQ(complete["payload"]["entities"], (Json{{"person", {"Bo"}}}));
  exec.runUntilIdle();
  EXPECT_EQ(entities.sessions.count("R2"), 0u);
}

TEST_F(PluginServerTest, MeetingTranscriptJoinsSegmentsAsLines) {
  startServer();
  Peer peer = connect();
  server->broadcastMeetingTranscriptComplete(
      {{"mic", "Hello", 0, 900, 1}, {"system", "Hi there", 1000, 2000, -1}}, "R1", 2.5);
  Json payload = next(peer)["payload"];
  EXPECT_EQ(payload["transcript"], "mic/S1: Hello\nsystem: Hi there");
  EXPECT_EQ(payload["segments"], (Json::parse(R"([{"source":"mic","text":"Hello","startMs":0,"endMs":900,"speakerIndex":1},
                                                   {"source":"system","text":"Hi there","startMs":1000,"endMs":2000}])")));
  EXPECT_EQ(payload["duration"], 2.5);
  EXPECT_EQ(payload["recordingId"], "R1");

  server->broadcastMeetingTranscriptComplete({}, std::nullopt, 0);
  payload = next(peer)["payload"];
  EXPECT_EQ(payload["segments"], Json::array());
  EXPECT_EQ(payload["transcript"], "");
  EXPECT_FALSE(payload.contains("recordingId"));
}

}  // namespace
}  // namespace voxlet
