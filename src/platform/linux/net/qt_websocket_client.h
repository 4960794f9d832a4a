#pragma once
// WebSocketClient on QWebSocket. Each client owns a thread with its own event
// loop; the socket and every handler live there. wss connections verify the
// peer's certificate chain (system trust store, or the given authorities) and
// its host name; any TLS error ends the connection. Needs a QCoreApplication
// (made on first use when the process has none).
// See websocket_client.h for the threading contract.

#include <memory>

#include "platform/net/websocket_client.h"

namespace voxlet {

class QtWebSocketClient final : public WebSocketClient {
 public:
  QtWebSocketClient(WebSocketClientOptions options, Handlers handlers);
  ~QtWebSocketClient() override;
  QtWebSocketClient(const QtWebSocketClient&) = delete;
  QtWebSocketClient& operator=(const QtWebSocketClient&) = delete;

  void open() override;
  void sendText(std::string text, std::function<void(Status)> completion) override;
  void ping() override;
  void abort() override;

  static WebSocketClientFactory factory();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace voxlet
