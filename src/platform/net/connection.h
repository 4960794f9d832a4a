#pragma once
// A byte-stream connection to one host and port, plain TCP or TLS, in the
// shape of a network framework connection: start it, watch its state, then
// send and receive on it; cancel it when done. One connection carries one
// conversation and is never reused.
//
// Threading: every callback (state changes, send and receive completions)
// runs on the connection's own thread, never on the caller's and never on the
// main thread, one at a time in the order the events happened. All methods are
// thread-safe and never block.
//
// Completion rules the callers rely on:
// - each send and each receive completion is called exactly once: with its
//   result, with the I/O error, or, once the connection is cancelled or has
//   failed, with that error;
// - state changes: preparing, then ready or failed, then cancelled after
//   cancel(). Errors after `ready` (a reset, a broken TLS stream) reach the
//   caller through the pending operation's completion only, so a read that
//   ends in an error is seen before anything else;
// - after `cancelled` no callback runs any more and the handlers are dropped.
//
// Ownership: the caller holds the connection by shared_ptr. Dropping the last
// reference cancels it; its thread ends soon after.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/result.h"

namespace voxlet {

enum class ConnectionSecurity { plain, tls };

enum class ConnectionState { setup, preparing, ready, failed, cancelled };

struct ConnectionEndpoint {
  std::string host;  // a name or an address literal (IPv6 without brackets)
  uint16_t port = 0;
};

class Connection {
 public:
  // `error` is set only for `failed`.
  using StateHandler = std::function<void(ConnectionState state, const Error* error)>;
  using SendCompletion = std::function<void(std::optional<Error> error)>;
  // `data` may be empty; `isComplete` is true once the peer has ended its side
  // of the stream (no more data will follow).
  using ReceiveCompletion = std::function<void(std::string data, bool isComplete, std::optional<Error> error)>;

  virtual ~Connection() = default;

  // Set before start(); later calls are ignored.
  virtual void setStateHandler(StateHandler handler) = 0;
  // Resolves, connects and (for TLS) completes the handshake. Once only.
  virtual void start() = 0;
  // Writes all of `bytes`; completes when they have been handed to the
  // network. Sends queued before `ready` go out after it.
  virtual void send(std::string bytes, SendCompletion completion) = 0;
  // Completes once at least `minimum` (≥ 1) and at most `maximum` bytes have
  // arrived, or earlier at the end of the stream or on an error.
  virtual void receive(size_t minimum, size_t maximum, ReceiveCompletion completion) = 0;
  // Closes the connection; pending operations complete with an error. Safe to
  // call from any thread and from inside a callback, any number of times.
  virtual void cancel() = 0;
};

// Makes connections. Implementations hold the TLS configuration (trust store);
// thread-safe.
class ConnectionFactory {
 public:
  virtual ~ConnectionFactory() = default;
  virtual std::shared_ptr<Connection> makeConnection(ConnectionEndpoint endpoint, ConnectionSecurity security) = 0;
};

}  // namespace voxlet
