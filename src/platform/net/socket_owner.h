#pragma once
// Which local user holds the other end of a TCP connection on this machine.
// The kernel lists every TCP socket with its owner's uid in /proc/net/tcp
// (IPv4) and /proc/net/tcp6 (IPv6, IPv4-mapped addresses included); the
// peer's socket is the row whose local address is the peer's address and port
// and whose remote address is ours. A listener on loopback uses this to serve
// the processes of its own user only.
//
// Pure functions, safe on any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

  bool operator==(const TcpEndpoint&) const = default;
};

// The uid column of the row of `table` (the text of /proc/net/tcp or tcp6)
// whose local address is `local` and remote address is `remote`; nothing
// when no row matches. Rows that cannot be read are skipped.
std::optional<uint32_t> tcpSocketOwner(std::string_view table, const TcpEndpoint& local, const TcpEndpoint& remote);

// The uid of the process that holds the other end of our connection from
// `ours` to `peer`, read from this system's tables; nothing when the peer's
// socket is not on this machine (or has gone).
std::optional<uint32_t> peerSocketOwner(const TcpEndpoint& peer, const TcpEndpoint& ours);

// The other end of the connected TCP socket `fd` and, when that end is on
// this machine, the uid that holds it; nothing when `fd` is no connected TCP
// socket.
struct TcpPeer {
  TcpEndpoint endpoint;
  std::optional<uint32_t> owner;
};
std::optional<TcpPeer> connectedTcpPeer(int fd);

}  // namespace voxlet
