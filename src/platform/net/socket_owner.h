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

// The other end of the connected TCP socket `fd` and who holds it (as
// peerSocketOwner); nothing when `fd` is no connected TCP socket.
struct TcpPeer {
  TcpEndpoint endpoint;
  Result<std::optional<uint32_t>> owner;
};
std::optional<TcpPeer> connectedTcpPeer(int fd);

}  // namespace voxlet
