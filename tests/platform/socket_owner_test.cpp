#include "platform/net/socket_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

namespace voxlet {
namespace {

TcpEndpoint endpoint(const std::string& address, uint16_t port) {
  auto parsed = TcpEndpoint::parse(address, port);
  EXPECT_TRUE(parsed) << address;
  return parsed.value_or(TcpEndpoint{});
}

// Rows as this (little-endian) machine's kernel prints them. Our server
// listens on port 49999 (C34F); the peer's socket has port 50000 (C350).
const char* kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:C34F 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1 0\n"
    "   1: 0100007F:C34F 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 2 1 0\n"
    "   2: 0100007F:C350 0100007F:C34F 01 00000000:00000000 00:00000000 00000000  1001        0 3 1 0\n"
    "   3: 0100007F:C351 0100007F:C34F 01 00000000:00000000 00:00000000 00000000  1000        0 4 1 0\n"
    "   4: garbage\n";
const char* kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when "
    "retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:C350 00000000000000000000000001000000:C34F 01 00000000:00000000 "
    "00:00000000 00000000  1002        0 5 1 0\n"
    "   1: 0000000000000000FFFF00000100007F:D000 0000000000000000FFFF00000100007F:C34F 01 00000000:00000000 "
    "00:00000000 00000000  1003        0 6 1 0\n";

TEST(SocketOwnerTest, FindsThePeersRowByItsAddressAndOurs) {
  struct Case {
    std::string name;
    const char* table;
    TcpEndpoint peer;
    TcpEndpoint ours;
    std::optional<uint32_t> uid;
  };
  const std::vector<Case> cases = {
      {"IPv4 peer", kTcp, endpoint("127.0.0.1", 50000), endpoint("127.0.0.1", 49999), 1001},
      {"another IPv4 peer", kTcp, endpoint("127.0.0.1", 50001), endpoint("127.0.0.1", 49999), 1000},
      {"no such peer", kTcp, endpoint("127.0.0.1", 50002), endpoint("127.0.0.1", 49999), std::nullopt},
      {"other server port", kTcp, endpoint("127.0.0.1", 50000), endpoint("127.0.0.1", 49998), std::nullopt},
      {"IPv6 peer", kTcp6, endpoint("::1", 50000), endpoint("::1", 49999), 1002},
      {"IPv4-mapped peer", kTcp6, endpoint("127.0.0.1", 53248), endpoint("127.0.0.1", 49999), 1003},
      {"mapped spelling", kTcp6, endpoint("::ffff:127.0.0.1", 53248), endpoint("::ffff:127.0.0.1", 49999), 1003},
      {"families differ", kTcp6, endpoint("127.0.0.1", 50000), endpoint("127.0.0.1", 49999), std::nullopt},
      {"empty table", "", endpoint("127.0.0.1", 50000), endpoint("127.0.0.1", 49999), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tcpSocketOwner(c.table, c.peer, c.ours), c.uid) << c.name;
  // Our own accepted socket (local = ours) names the server, not the peer.
  EXPECT_EQ(tcpSocketOwner(kTcp, endpoint("127.0.0.1", 49999), endpoint("127.0.0.1", 50000)), 1000u);
  EXPECT_FALSE(TcpEndpoint::parse("localhost", 1));
  EXPECT_EQ(endpoint("::ffff:127.0.0.1", 80).description(), "127.0.0.1:80");
  EXPECT_EQ(endpoint("::1", 80).description(), "[::1]:80");
}

// A real connection on this machine: the peer's socket is ours.
TEST(SocketOwnerTest, OurOwnLoopbackConnectionIsOurs) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  sockaddr_in peer{};
  length = sizeof peer;
  const int accepted = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
  ASSERT_GE(accepted, 0);

  const TcpEndpoint ours = endpoint("127.0.0.1", ntohs(address.sin_port));
  const TcpEndpoint theirs = endpoint("127.0.0.1", ntohs(peer.sin_port));
  EXPECT_EQ(peerSocketOwner(theirs, ours), ::getuid());
  EXPECT_EQ(peerSocketOwner(endpoint("127.0.0.1", 1), ours), std::nullopt);
  ::close(accepted);
  ::close(client);
  ::close(listener);
}

}  // namespace
}  // namespace voxlet
