#pragma once
// WebSocketServer on QWebSocketServer. Each listener owns a thread with its
// own event loop (named after `threadName`); the servers, their sockets and
// every handler live there. A few writer threads (one for every two cores)
// hand sent frames to the kernel while Qt holds nothing unsent for the
// connection. Loopback listening binds 127.0.0.1 and, best
// effort, [::1] on the same port, so clients that resolve "localhost" to
// either address reach it. The same-user check runs on each socket as it is
// accepted, before Qt's upgrader sees it; the origin check runs inside Qt's
// handshake, whose deadline and cap are ours (Qt times out only the sockets
// its own listener accepted).
// Needs a QCoreApplication (made on first use when the process has none).
// See websocket_server.h for the threading contract.

#include <memory>
#include <string>

#include "platform/net/websocket_server.h"

namespace voxlet {

class QtWebSocketServer final : public WebSocketServer {
 public:
  QtWebSocketServer(std::string threadName, WebSocketServerOptions options, Handlers handlers);
  ~QtWebSocketServer() override;
  QtWebSocketServer(const QtWebSocketServer&) = delete;
  QtWebSocketServer& operator=(const QtWebSocketServer&) = delete;

  void start() override;
  void send(ConnectionId connection, std::string text, std::function<void(Status)> completion) override;
  void sendToMany(const std::vector<ConnectionId>& connections, std::string text,
                  std::function<void(ConnectionId, Status)> completion) override;
  void close(ConnectionId connection) override;

  // Makes a QtWebSocketServer per call, its thread named `threadName`.
  static WebSocketServerFactory factory(std::string threadName);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace voxlet
