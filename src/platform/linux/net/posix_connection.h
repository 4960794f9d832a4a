#pragma once
// Connections over POSIX sockets, with OpenSSL for TLS: the system trust store
// (or a given CA file), certificate chain and host-name verification (or IP
// address verification for an address literal), SNI for names, TLS 1.2 or
// later. Each connection runs on a thread of its own that sleeps in poll()
// and is woken by an eventfd for new operations and cancel(); see
// platform/net/connection.h for the callback rules.
//
// FIXME: a thread start per connection costs a scheduler hop per request on a
// loaded machine (sequential loopback requests run well below curl's rate
// there); one shared epoll thread, with the non-blocking connect issued by
// the caller, would remove it.
//
// The factory is thread-safe and may be shared; it must outlive nothing: each
// connection keeps what it needs of the TLS configuration.

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/net/connection.h"
#include "platform/result.h"

struct ssl_ctx_st;

namespace voxlet {

struct TlsTrust {
  // PEM file with the certificate authorities to trust instead of the system
  // trust store (tests trust the CA they generate this way).
  std::optional<std::filesystem::path> caFile;
};

class PosixConnectionFactory final : public ConnectionFactory {
 public:
  // Fails when the trust store cannot be loaded.
  static Result<std::unique_ptr<PosixConnectionFactory>> create(TlsTrust trust = {});

  std::shared_ptr<Connection> makeConnection(ConnectionEndpoint endpoint, ConnectionSecurity security) override;

 private:
  explicit PosixConnectionFactory(std::shared_ptr<ssl_ctx_st> context);
  std::shared_ptr<ssl_ctx_st> context_;
};

}  // namespace voxlet
