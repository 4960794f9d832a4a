#pragma once
// Which local user holds the other end of a TCP connection on this machine.
// The kernel's socket diagnostics (netlink, NETLINK_SOCK_DIAG) look up the
// one socket whose local address is the peer's and whose remote address is
// ours, and answer with its owner and inode in one short message; a lookup
// costs the same however many sockets other users hold. A listener on
// loopback uses this to serve the processes of its own user only.
//
// Pure functions, safe on any thread; they never wait for anything but the
// kernel's answer, which is ready as soon as it is asked for.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace voxlet {

struct TcpEndpoint {
  // The address in IPv6 form; an IPv4 address is held as ::ffff:a.b.c.d, so
  // both spellings of one address compare equal.
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;

  // From the textual address ("127.0.0.1", "::1", "::ffff:127.0.0.1") and a
  // port; nothing for text that is no address.
  static std::optional<TcpEndpoint> parse(std::string_view address, uint16_t port);
  std::string description() const;  // "127.0.0.1:5000", "[::1]:5000"
  bool isIPv4() const;              // held as ::ffff:a.b.c.d

  bool operator==(const TcpEndpoint&) const = default;
};

// The uid that holds the socket connected from `peer` to `ours` on this
// machine. Nothing when no process holds it: there is no such socket (it has
// gone, or the peer is not on this machine), or its process has closed it and
// only the kernel keeps it a while (it has no inode then; the kernel lists
// such a socket under uid 0, which is nobody's). An error when the kernel
// cannot be asked (no socket diagnostics here): callers must not trust the
// peer then.
Result<std::optional<uint32_t>> peerSocketOwner(const TcpEndpoint& peer, const TcpEndpoint& ours);

// What the kernel's socket diagnostics answer for the socket whose local
// end is `local` and whose remote end is `remote`: nothing when it lists no
// such socket. The kernel may answer with its nearest match instead (a
// listener on `local`'s port); the record says which socket it is.
struct SocketRecord {
  TcpEndpoint local;
  TcpEndpoint remote;
  uint8_t state = 0;   // the kernel's TCP state
  uint32_t uid = 0;
  uint32_t inode = 0;  // 0: no process holds it
};
using SocketDiagnostics =
    std::function<Result<std::optional<SocketRecord>>(const TcpEndpoint& local, const TcpEndpoint& remote)>;
Result<std::optional<SocketRecord>> askSocketDiagnostics(const TcpEndpoint& local, const TcpEndpoint& remote);

// The other end of the connected TCP socket `fd` and who holds it (as
// peerSocketOwner); nothing when `fd` is no connected TCP socket. A kernel
// that lists neither end of the connection cannot see TCP sockets at all
// (its inet_diag or tcp_diag module is missing, and it answers "no such
// socket" to every request): the owner is then an error, never "no one".
struct TcpPeer {
  TcpEndpoint endpoint;
  Result<std::optional<uint32_t>> owner;
};
std::optional<TcpPeer> connectedTcpPeer(int fd, const SocketDiagnostics& ask = askSocketDiagnostics);

}  // namespace voxlet
