#pragma once
// A WebSocket (version 13) listener for local peers: it accepts connections on
// one port, completes the handshake, and then delivers each complete message
// (text or binary, as its bytes) of each connection and its close. Sends text
// frames. One object is one listening session: start() it once; destroying it
// closes the listener and every connection it accepted, and no handler runs
// after the destructor has returned.
//
// Threading: the object is created, started, used and destroyed on one
// owner thread (in practice the main thread). Handlers run on the listener's
// own network thread, one at a time and in order for a connection; callers
// hop to their own executor themselves. send(), sendToMany() and close() are
// thread-safe; a sender may wait a moment while the frames handed over
// before its own are still being written (never for a peer that does not
// read: what its socket cannot take waits for it alone, up to the cap).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/executor.h"
#include "platform/result.h"

namespace voxlet {

struct WebSocketServerOptions {
  // 0 asks the system for a free port; the ready event names the one bound.
  uint16_t port = 0;
  // Where to listen. Loopback binds 127.0.0.1 and, when the system has it,
  // [::1] on the same port.
  enum class Interfaces { loopback, all };
  Interfaces interfaces = Interfaces::loopback;
  // Decides a handshake by its Origin header (absent when the peer sent none).
  // Runs on the network thread; refused peers get HTTP 403 and never become
  // connections. Accepts everyone when empty.
  std::function<bool(const std::optional<std::string>& origin)> acceptOrigin;
  // Serves only processes of this user: a peer whose socket another user
  // holds, no process holds (closed, or gone), or whose owner cannot be
  // looked up is closed as soon as it is accepted, before a byte of it is
  // read. Meant for loopback listeners, which any local user could otherwise
  // reach.
  bool sameUserOnly = false;
  // A peer whose handshake is not complete this long after it connected is
  // closed. At most kMaxHandshakes peers are in their handshake at once; a
  // peer beyond them is closed as soon as it is accepted. Together they bound
  // the descriptors that peers which never finish can hold.
  Duration handshakeTimeout = std::chrono::seconds(5);
  static constexpr size_t kMaxHandshakes = 16;
  // Runs the handshake deadlines and those of unfinished messages (the
  // owner's main executor, so that tests move them in virtual time); the
  // listener's own timers when none.
  MainExecutor* handshakeTimers = nullptr;
  // Open connections at most (0: no cap). A peer whose handshake completes
  // while this many are open is closed at once with the code
  // kCloseTryAgainLater and the reason kTooManyConnections, and reported to
  // onTurnedAway; it never becomes a connection. With kMaxHandshakes this
  // bounds the descriptors that peers can hold.
  size_t maxConnections = 0;
  // Bytes held in messages begun and not yet complete (their frames so far
  // and what waits of a frame not read whole), summed over all connections
  // (0: no cap). The connection that takes the sum past it is closed with
  // kCloseTooBig and kTooMuchUnfinished.
  size_t maxUnfinishedBytes = 0;
  // A connection that holds part of a message this long without completing
  // one is closed with kClosePolicy and kMessageTimedOut (zero: no limit).
  Duration unfinishedMessageTimeout = Duration::zero();
  static constexpr int kCloseTryAgainLater = 1013;
  static constexpr int kCloseTooBig = 1009;
  static constexpr int kClosePolicy = 1008;
  static constexpr const char* kTooManyConnections = "Too many connections; try again later";
  static constexpr const char* kTooMuchUnfinished = "Too much unfinished message data on this server";
  static constexpr const char* kMessageTimedOut = "A message was not completed in time";
  // Messages longer than this many bytes are not delivered: onOversized
  // reports them and the connection stays open. 0: no such cap. Whatever the
  // cap, a message above kMessageHardLimit closes its connection (1009),
  // so no peer can make the listener buffer more.
  size_t maxMessageBytes = 0;
  // A peer that stops reading makes its unsent frames pile up in memory: once
  // more than this many bytes wait to go out to one connection, it is closed
  // (with the error "The peer stopped reading."). 0: no such cap.
  size_t maxPendingSendBytes = 0;
  static constexpr size_t kMessageHardLimit = size_t{64} * 1024 * 1024;
};

class WebSocketServer {
 public:
  // Unique within the process, never reused.
  using ConnectionId = uint64_t;

  struct ListenerEvent {
    enum class Kind { ready, failed };
    Kind kind = Kind::ready;
    uint16_t port = 0;    // ready: the port bound
    std::string message;  // failed: why
  };

  struct Handlers {
    std::function<void(const ListenerEvent&)> onListenerState;
    // The handshake has completed; the connection can send and receive.
    std::function<void(ConnectionId)> onConnection;
    // One complete message; binary frames arrive here as well.
    std::function<void(ConnectionId, std::string bytes)> onMessage;
    // A message above the cap was received and dropped (its size in bytes).
    std::function<void(ConnectionId, size_t bytes)> onOversized;
    // The connection is gone: closed by the peer or by close() (no error), or
    // failed (the error's description). Nothing follows for it.
    std::function<void(ConnectionId, std::optional<std::string> error)> onClosed;
    // A handshake refused by the origin check (for the log).
    std::function<void(const std::optional<std::string>& origin)> onRefused;
    // A peer closed after its handshake because maxConnections were open
    // (for the log).
    std::function<void()> onTurnedAway;
    // A peer refused before its handshake because this user does not hold
    // its socket; `peer` is its address and port, `owner` the uid that holds
    // it, nothing when no process does (closed or gone), or why it could not
    // be looked up (for the log).
    std::function<void(const std::string& peer, const Result<std::optional<uint32_t>>& owner)> onPeerRefused;
  };

  virtual ~WebSocketServer() = default;

  // Starts listening; the outcome arrives through onListenerState.
  virtual void start() = 0;
  // Sends one text frame; `completion` (optional) runs with the outcome on
  // the sender's thread or the network thread, once the frame is queued or
  // refused. Unknown or closed connections complete with an error.
  virtual void send(ConnectionId connection, std::string text, std::function<void(Status)> completion) = 0;
  // The same text frame to several connections, in their order; `completion`
  // (optional) runs once per connection, as for send().
  virtual void sendToMany(const std::vector<ConnectionId>& connections, std::string text,
                          std::function<void(ConnectionId, Status)> completion) {
    for (ConnectionId connection : connections) {
      std::function<void(Status)> done;
      if (completion) done = [completion, connection](Status outcome) { completion(connection, std::move(outcome)); };
      send(connection, text, std::move(done));
    }
  }
  // Closes one connection; its onClosed follows.
  virtual void close(ConnectionId connection) = 0;
};

// Makes a listener, not yet started. Fails only when one cannot be set up at
// all; a port that cannot be bound is reported as a failed listener state.
using WebSocketServerFactory =
    std::function<Result<std::unique_ptr<WebSocketServer>>(WebSocketServerOptions, WebSocketServer::Handlers)>;

}  // namespace voxlet
