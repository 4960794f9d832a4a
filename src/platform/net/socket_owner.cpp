#include "platform/net/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace voxlet {
namespace {

constexpr uint8_t kTcpListen = 10;  // the kernel's TCP_LISTEN state
std::atomic<uint32_t> gLastSequence{0};

std::optional<TcpEndpoint> endpointOf(const sockaddr_storage& address) {
  TcpEndpoint endpoint;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    endpoint.address[10] = 0xFF;
    endpoint.address[11] = 0xFF;
    std::memcpy(endpoint.address.data() + 12, &v4.sin_addr, 4);
    endpoint.port = ntohs(v4.sin_port);
    return endpoint;
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::memcpy(endpoint.address.data(), &v6.sin6_addr, 16);
    endpoint.port = ntohs(v6.sin6_port);
    return endpoint;
  }
  return std::nullopt;
}

// One end of a socket as the kernel's answer gives it: four bytes for an
// IPv4 socket, sixteen for an IPv6 one (mapped when it talks IPv4).
TcpEndpoint diagEndpoint(uint8_t family, const __be32 (&words)[4], __be16 port) {
  TcpEndpoint endpoint;
  endpoint.port = ntohs(port);
  if (family == AF_INET) {
    endpoint.address[10] = 0xFF;
    endpoint.address[11] = 0xFF;
    std::memcpy(endpoint.address.data() + 12, &words[0], 4);
  } else {
    std::memcpy(endpoint.address.data(), words, 16);
  }
  return endpoint;
}

void putAddress(__be32 (&words)[4], const TcpEndpoint& endpoint, bool ipv4) {
  if (ipv4) std::memcpy(&words[0], endpoint.address.data() + 12, 4);
  else std::memcpy(words, endpoint.address.data(), 16);
}

Error lookupError(const std::string& what, int code) {
  return Error("Cannot look up the owner of a connection: " + what + " (" + std::strerror(code) + ")", code);
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<TcpEndpoint> TcpEndpoint::parse(std::string_view address, uint16_t port) {
  const std::string text(address);
  TcpEndpoint endpoint;
  endpoint.port = port;
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    endpoint.address[10] = 0xFF;
    endpoint.address[11] = 0xFF;
    std::memcpy(endpoint.address.data() + 12, &v4, 4);
    return endpoint;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(endpoint.address.data(), &v6, 16);
    return endpoint;
  }
  return std::nullopt;
}

bool TcpEndpoint::isIPv4() const {
  return std::all_of(address.begin(), address.begin() + 10, [](uint8_t b) { return b == 0; }) &&
         address[10] == 0xFF && address[11] == 0xFF;
}

std::string TcpEndpoint::description() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (isIPv4()) {
    ::inet_ntop(AF_INET, address.data() + 12, text, sizeof text);
    return std::string(text) + ":" + std::to_string(port);
  }
  ::inet_ntop(AF_INET6, address.data(), text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(port);
}

Result<std::optional<SocketRecord>> askSocketDiagnostics(const TcpEndpoint& local, const TcpEndpoint& remote) {
  const Descriptor diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (diag.get() < 0) return lookupError("no socket diagnostics", errno);
  // Connected to the kernel, the socket takes no message from another
  // process, so no one can answer in the kernel's place.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::connect(diag.get(), reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) != 0)
    return lookupError("no socket diagnostics", errno);

  // The kernel finds an IPv4 connection under AF_INET, also one that an IPv6
  // socket holds with mapped addresses.
  const bool ipv4 = local.isIPv4() && remote.isIPv4();
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump
  message.header.nlmsg_seq = ++gLastSequence;
  message.request.sdiag_family = ipv4 ? AF_INET : AF_INET6;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(local.port);
  message.request.id.idiag_dport = htons(remote.port);
  putAddress(message.request.id.idiag_src, local, ipv4);
  putAddress(message.request.id.idiag_dst, remote, ipv4);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (::send(diag.get(), &message, sizeof message, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof message))
    return lookupError("the request was not taken", errno);

  // NOTE: the kernel answers while it takes the request, so the answer is
  // queued by now; never waiting keeps the caller's thread free whatever
  // happens.
  alignas(nlmsghdr) char answer[8192];
  const ssize_t received = ::recv(diag.get(), answer, sizeof answer, MSG_DONTWAIT);
  if (received < 0) return lookupError("no answer", errno);
  int left = static_cast<int>(received);
  for (auto* header = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
    if (header->nlmsg_seq != message.header.nlmsg_seq) continue;
    if (header->nlmsg_type == NLMSG_ERROR) {
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
      const int code = -reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
      // No socket has this address pair (any more), or (the same answer)
      // the kernel has no diagnostics for TCP sockets.
      if (code == ENOENT) return std::optional<SocketRecord>();
      return lookupError("the kernel refused", code);
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
    const auto* found = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    return std::optional<SocketRecord>(SocketRecord{
        diagEndpoint(found->idiag_family, found->id.idiag_src, found->id.idiag_sport),
        diagEndpoint(found->idiag_family, found->id.idiag_dst, found->id.idiag_dport), found->idiag_state,
        found->idiag_uid, found->idiag_inode});
  }
  return lookupError("the answer could not be read", EPROTO);
}

namespace {

Result<std::optional<uint32_t>> ownerOf(const Result<std::optional<SocketRecord>>& answer, const TcpEndpoint& peer,
                                        const TcpEndpoint& ours) {
  if (!answer.ok()) return answer.error();
  if (!*answer) return std::optional<uint32_t>();
  const SocketRecord& found = **answer;
  // The kernel falls back to a listener on the peer's port when no
  // connection matches; only the exact pair is the peer.
  const bool exact = found.state != kTcpListen && found.local == peer && found.remote == ours;
  // A socket without an inode has no file, so no process holds it: it was
  // closed and the kernel finishes it alone (it lists it as uid 0).
  if (!exact || found.inode == 0) return std::optional<uint32_t>();
  return std::optional<uint32_t>(found.uid);
}

}  // namespace

Result<std::optional<uint32_t>> peerSocketOwner(const TcpEndpoint& peer, const TcpEndpoint& ours) {
  return ownerOf(askSocketDiagnostics(peer, ours), peer, ours);
}

std::optional<TcpPeer> connectedTcpPeer(int fd, const SocketDiagnostics& ask) {
  sockaddr_storage peer{}, ours{};
  socklen_t peerSize = sizeof peer, oursSize = sizeof ours;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &oursSize) != 0)
    return std::nullopt;
  const std::optional<TcpEndpoint> peerEndpoint = endpointOf(peer);
  const std::optional<TcpEndpoint> ourEndpoint = endpointOf(ours);
  if (!peerEndpoint || !ourEndpoint) return std::nullopt;
  const auto answer = ask(*peerEndpoint, *ourEndpoint);
  Result<std::optional<uint32_t>> owner = ownerOf(answer, *peerEndpoint, *ourEndpoint);
  if (answer.ok() && !*answer) {
    // Our own end is held by us (or, once reset, the kernel names our
    // listener in its place): a kernel that lists no socket here either
    // could not look the peer up.
    const auto ownEnd = ask(*ourEndpoint, *peerEndpoint);
    if (ownEnd.ok() && !*ownEnd)
      owner = lookupError("the kernel lists no TCP socket, not even ours (its inet_diag or tcp_diag module is missing)",
                          ENOENT);
  }
  return TcpPeer{*peerEndpoint, std::move(owner)};
}

}  // namespace voxlet
