#pragma once
// One outgoing WebSocket (version 13) connection, the counterpart of a URL
// session's WebSocket task: open() dials the address, completes the opening
// handshake (TLS first for wss, with the certificate chain and the host name
// checked), then delivers each complete message and, exactly once, the end
// of the connection. Sends text frames. One object is one connection attempt:
// it is never reopened; destroying it aborts the connection, and no handler
// runs after the destructor has returned.
//
// Threading: created, opened and destroyed on one owner thread (in practice
// the main thread). Handlers run on the client's own network thread, in
// order; callers hop to their own executor themselves. sendText() and
// abort() are thread-safe.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/result.h"

namespace voxlet {

struct WebSocketClientOptions {
  std::string url;  // "wss://…" or "ws://…"
  // PEM file with the certificate authorities to trust instead of the system
  // trust store (tests trust the authority they generate this way).
  std::optional<std::filesystem::path> trustedCertificates;
  // Larger incoming messages end the connection (close code 1009).
  int64_t maxIncomingMessageSize = 16 * 1024 * 1024;
};

class WebSocketClient {
 public:
  struct Closure {
    // The peer's close code (1000 for a normal close; 1006 when the
    // connection broke without a close frame).
    int code = 1006;
    // Why it failed (refused, TLS, lost, too large…); absent when the peer
    // closed the connection with a close frame.
    std::optional<std::string> error;
  };

  struct Handlers {
    // The handshake has completed.
    std::function<void()> onOpen;
    // One complete message. `binary` is true for a binary frame, whose bytes
    // are handed over unchecked.
    std::function<void(std::string bytes, bool binary)> onMessage;
    // The peer answered a ping().
    std::function<void()> onPong;
    // The connection has ended, or could not be made. Exactly once, last.
    std::function<void(Closure)> onClosed;
  };

  virtual ~WebSocketClient() = default;

  // Starts the connection; the outcome arrives through the handlers.
  virtual void open() = 0;
  // Sends one text frame; `completion` (optional) runs on the network thread.
  // Texts sent while the handshake runs go out once it completes; after the
  // end (or before open()) the send fails.
  virtual void sendText(std::string text, std::function<void(Status)> completion) = 0;
  // Sends a ping frame once the connection is open (nothing otherwise); the
  // peer's pong arrives through onPong. Thread-safe.
  virtual void ping() = 0;
  // Drops the connection at once; onClosed follows unless it already ran.
  virtual void abort() = 0;
};

// Makes a client, not yet opened. Fails only when one cannot be set up at all
// (a trust file that cannot be read).
using WebSocketClientFactory =
    std::function<Result<std::unique_ptr<WebSocketClient>>(WebSocketClientOptions, WebSocketClient::Handlers)>;

}  // namespace voxlet
