#pragma once
// A small WebSocket client for server tests, on plain POSIX sockets: it
// performs the opening handshake (with or without an Origin header), sends
// masked text, binary or hand-made frames (or raw bytes, to test malformed
// input), and collects the server's messages on a reader thread of its own.
// Each arrival (and the connection's end) posts a no-op to the `wake`
// executor, so a test's VirtualTimeExecutor::runUntil notices it without
// sleeping.
//
// Thread-safe. The destructor shuts the socket down and joins the reader.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/async/executor.h"

namespace voxlet::testing {

class WebSocketTestClient {
 public:
  explicit WebSocketTestClient(Executor* wake = nullptr) : wake_(wake) {}
  ~WebSocketTestClient();
  WebSocketTestClient(const WebSocketTestClient&) = delete;
  WebSocketTestClient& operator=(const WebSocketTestClient&) = delete;

  // Connects to host:port and sends the opening handshake. Returns the HTTP
  // status of the answer (101 when the server accepted the WebSocket), or -1
  // when no answer came. `host` may be "127.0.0.1" or "::1".
  int connect(uint16_t port, const std::optional<std::string>& origin = std::nullopt,
              const std::string& host = "127.0.0.1");

  void sendText(std::string_view text) { sendFrame(0x1, text); }
  void sendBinary(std::string_view bytes) { sendFrame(0x2, bytes); }
  void sendFrame(uint8_t opcode, std::string_view payload, bool masked = true);
  void sendRaw(std::string_view bytes);
  // Sends a close frame (the server then ends the connection).
  void close();
  // Drops the TCP connection without a close frame.
  void abort();

  std::vector<std::string> messages() const;
  size_t messageCount() const;
  // True once the server closed the connection (or it broke).
  bool isClosed() const;

 private:
  void readLoop();
  bool readExact(void* buffer, size_t size);
  void notify();

  Executor* wake_;
  int fd_ = -1;
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
  bool closed_ = false;
  std::thread reader_;  // declared last: it uses everything above
};

}  // namespace voxlet::testing
