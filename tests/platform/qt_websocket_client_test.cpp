// The Qt WebSocket client: TLS verification against generated certificates,
// a plain loopback relay, sends queued during the handshake, and the size
// cap on incoming messages.

#include "platform/linux/net/qt_websocket_client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "platform/linux/net/qt_websocket_server.h"
#include "support/raw_tcp_server.h"
#include "support/test_certificates.h"

namespace voxlet {
namespace {

using namespace std::chrono_literals;
using testing::ConnectionScript;
using testing::RawTcpServer;

// What one client reported, waited for on a condition variable.
struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  bool opened = false;
  std::vector<std::string> messages;
  std::optional<WebSocketClient::Closure> closed;

  WebSocketClient::Handlers handlers() {
    WebSocketClient::Handlers h;
    h.onOpen = [this] { update([&] { opened = true; }); };
    h.onMessage = [this](std::string bytes, bool) { update([&] { messages.push_back(std::move(bytes)); }); };
    h.onClosed = [this](WebSocketClient::Closure c) { update([&] { closed = std::move(c); }); };
    return h;
  }
  template <typename F>
  void update(F f) {
    std::lock_guard lock(mutex);
    f();
    changed.notify_all();
  }
  template <typename P>
  bool waitFor(P predicate) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, predicate);
  }
};

std::unique_ptr<WebSocketClient> makeClient(WebSocketClientOptions options, Events& events) {
  auto client = QtWebSocketClient::factory()(std::move(options), events.handlers());
  EXPECT_TRUE(client.ok());
  return std::move(client).value();
}

TEST(QtWebSocketClientTest, WssChecksTheChainAndTheHostName) {
  const auto& tls = testing::sharedTestTlsMaterial();
  struct Case {
    const char* name;
    testing::TestServerCertificate certificate;
    bool trusted;
  } cases[] = {
      {"signed by the trusted authority", tls.localhost, true},
      {"self-signed", tls.selfSigned, false},
      {"for another host name", tls.otherName, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawTcpServer server(RawTcpServer::TlsFiles{c.certificate.certificateChain, c.certificate.privateKey});
    server.setDefaultScript(ConnectionScript().readRequest().send("HTTP/1.1 404 Not Found\r\n\r\n").close());
    Events events;
    WebSocketClientOptions options;
    options.url = server.url("/websocket?projectId=p", "localhost");
    options.url.replace(0, 5, "wss");  // https -> wss
    options.trustedCertificates = tls.authority.certificate;
    auto client = makeClient(options, events);
    client->open();
    ASSERT_TRUE(events.waitFor([&] { return events.closed.has_value(); }));
    EXPECT_FALSE(events.opened);
    ASSERT_TRUE(events.closed->error.has_value());
    if (c.trusted) {
      // The handshake request went out over the verified connection.
      ASSERT_TRUE(server.waitForRequests(1));
      EXPECT_EQ(server.requests()[0].rfind("GET /websocket?projectId=p HTTP/1.1\r\n", 0), 0u);
    } else {
      EXPECT_TRUE(server.requests().empty());
    }
  }
}

TEST(QtWebSocketClientTest, UnreadableTrustFileFailsToMakeAClient) {
  Events events;
  WebSocketClientOptions options;
  options.url = "wss://localhost:1/websocket";
  options.trustedCertificates = "/nonexistent/ca.pem";
  EXPECT_FALSE(QtWebSocketClient::factory()(options, events.handlers()).ok());
}

struct PlainServer {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<WebSocketServer::ConnectionId> connections;
  std::vector<std::string> received;
  std::unique_ptr<QtWebSocketServer> server;
  uint16_t port = 0;

  PlainServer() {
    WebSocketServer::Handlers h;
    std::promise<uint16_t> ready;
    auto future = ready.get_future();
    h.onListenerState = [&ready](const WebSocketServer::ListenerEvent& e) { ready.set_value(e.port); };
    h.onConnection = [this](WebSocketServer::ConnectionId id) { note([&] { connections.push_back(id); }); };
    h.onMessage = [this](WebSocketServer::ConnectionId, std::string bytes) {
      note([&] { received.push_back(std::move(bytes)); });
    };
    server = std::make_unique<QtWebSocketServer>("plain-relay", WebSocketServerOptions{}, std::move(h));
    server->start();
    port = future.get();
  }
  template <typename F>
  void note(F f) {
    std::lock_guard lock(mutex);
    f();
    changed.notify_all();
  }
  template <typename P>
  bool waitFor(P predicate) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, predicate);
  }
};

TEST(QtWebSocketClientTest, SendsQueuedDuringTheHandshakeGoOutInOrder) {
  PlainServer server;
  Events events;
  WebSocketClientOptions options;
  options.url = "ws://127.0.0.1:" + std::to_string(server.port) + "/websocket";
  auto client = makeClient(options, events);
  std::promise<Status> before;
  client->sendText("too early", [&](Status s) { before.set_value(s); });
  EXPECT_FALSE(before.get_future().get().ok());  // not opened yet
  client->open();
  client->sendText("one", nullptr);
  client->sendText("two", nullptr);
  ASSERT_TRUE(server.waitFor([&] { return server.received.size() == 2; }));
  EXPECT_EQ(server.received, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(events.opened);
}

TEST(QtWebSocketClientTest, AnOversizedMessageEndsTheConnection) {
  PlainServer server;
  Events events;
  WebSocketClientOptions options;
  options.url = "ws://127.0.0.1:" + std::to_string(server.port) + "/websocket";
  options.maxIncomingMessageSize = 1024;
  auto client = makeClient(options, events);
  client->open();
  ASSERT_TRUE(server.waitFor([&] { return server.connections.size() == 1; }));
  ASSERT_TRUE(events.waitFor([&] { return events.opened; }));
  server.server->send(server.connections[0], "small", nullptr);
  server.server->send(server.connections[0], std::string(4096, 'x'), nullptr);
  ASSERT_TRUE(events.waitFor([&] { return events.closed.has_value(); }));
  EXPECT_EQ(events.messages, (std::vector<std::string>{"small"}));
}

TEST(QtWebSocketClientTest, AbortReportsTheEndOnceAndDestructionIsQuiet) {
  PlainServer server;
  Events events;
  WebSocketClientOptions options;
  options.url = "ws://127.0.0.1:" + std::to_string(server.port) + "/websocket";
  auto client = makeClient(options, events);
  client->open();
  ASSERT_TRUE(events.waitFor([&] { return events.opened; }));
  client->abort();
  client->abort();
  ASSERT_TRUE(events.waitFor([&] { return events.closed.has_value(); }));
  client.reset();
}

}  // namespace
}  // namespace voxlet
