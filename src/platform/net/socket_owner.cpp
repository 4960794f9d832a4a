#include "platform/net/socket_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace voxlet {
namespace {

std::optional<uint32_t> hexWord(std::string_view text) {
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "0100007F:C350" (IPv4) or 32 hex digits and a port (IPv6). The kernel
// prints each 32-bit word of the address as the number it holds in this
// machine's byte order, so copying the number back gives the address bytes.
std::optional<TcpEndpoint> tableEndpoint(std::string_view field) {
  const size_t colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view hex = field.substr(0, colon);
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  const std::optional<uint32_t> port = hexWord(field.substr(colon + 1));
  if (!port || *port > 0xFFFF) return std::nullopt;
  TcpEndpoint endpoint;
  endpoint.port = static_cast<uint16_t>(*port);
  if (hex.size() == 8) {
    const std::optional<uint32_t> word = hexWord(hex);
    if (!word) return std::nullopt;
    endpoint.address[10] = 0xFF;
    endpoint.address[11] = 0xFF;
    std::memcpy(endpoint.address.data() + 12, &*word, 4);
    return endpoint;
  }
  for (size_t i = 0; i < 4; ++i) {
    const std::optional<uint32_t> word = hexWord(hex.substr(i * 8, 8));
    if (!word) return std::nullopt;
    std::memcpy(endpoint.address.data() + i * 4, &*word, 4);
  }
  return endpoint;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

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

std::string readAll(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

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

std::string TcpEndpoint::description() const {
  char text[INET6_ADDRSTRLEN] = {};
  const bool mapped = std::all_of(address.begin(), address.begin() + 10, [](uint8_t b) { return b == 0; }) &&
                      address[10] == 0xFF && address[11] == 0xFF;
  if (mapped) {
    ::inet_ntop(AF_INET, address.data() + 12, text, sizeof text);
    return std::string(text) + ":" + std::to_string(port);
  }
  ::inet_ntop(AF_INET6, address.data(), text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(port);
}

std::optional<uint32_t> tcpSocketOwner(std::string_view table, const TcpEndpoint& local, const TcpEndpoint& remote) {
  size_t start = 0;
  while (start < table.size()) {
    size_t end = table.find('\n', start);
    if (end == std::string_view::npos) end = table.size();
    const std::vector<std::string_view> row = fields(table.substr(start, end - start));
    start = end + 1;
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid …
    if (row.size() < 8) continue;
    const std::optional<TcpEndpoint> rowLocal = tableEndpoint(row[1]);
    const std::optional<TcpEndpoint> rowRemote = tableEndpoint(row[2]);
    if (!rowLocal || !rowRemote || *rowLocal != local || *rowRemote != remote) continue;
    uint32_t uid = 0;
    auto [uidEnd, ec] = std::from_chars(row[7].data(), row[7].data() + row[7].size(), uid);
    if (ec != std::errc() || uidEnd != row[7].data() + row[7].size()) continue;
    return uid;
  }
  return std::nullopt;
}

std::optional<uint32_t> peerSocketOwner(const TcpEndpoint& peer, const TcpEndpoint& ours) {
  // A peer on an IPv6 socket talking IPv4 shows up in tcp6 with mapped
  // addresses; both tables are searched in the same form.
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"})
    if (auto uid = tcpSocketOwner(readAll(path), peer, ours)) return uid;
  return std::nullopt;
}

std::optional<TcpPeer> connectedTcpPeer(int fd) {
  sockaddr_storage peer{}, ours{};
  socklen_t peerSize = sizeof peer, oursSize = sizeof ours;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &oursSize) != 0)
    return std::nullopt;
  const std::optional<TcpEndpoint> peerEndpoint = endpointOf(peer);
  const std::optional<TcpEndpoint> ourEndpoint = endpointOf(ours);
  if (!peerEndpoint || !ourEndpoint) return std::nullopt;
  return TcpPeer{*peerEndpoint, peerSocketOwner(*peerEndpoint, *ourEndpoint)};
}

}  // namespace voxlet
