// Who holds the other end of real loopback connections: this user's peers,
// another user's (a second local user through setpriv, when we are root),
// peers whose process has closed them or reset them, and pairs that are no
// connection at all.

#include "platform/net/socket_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

extern char** environ;

namespace voxlet {
namespace {

constexpr uint32_t kOtherUser = 65534;

TcpEndpoint endpoint(const std::string& address, uint16_t port) {
  auto parsed = TcpEndpoint::parse(address, port);
  EXPECT_TRUE(parsed) << address;
  return parsed.value_or(TcpEndpoint{});
}

struct Fd {
  int fd = -1;
  explicit Fd(int descriptor = -1) : fd(descriptor) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd = std::exchange(other.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(std::exchange(fd, -1));
  }
};

// A loopback listener with a backlog deep enough for every peer of a test.
struct Listener {
  int family;
  Fd fd;
  sockaddr_storage address{};
  socklen_t length = 0;

  explicit Listener(int addressFamily) : family(addressFamily), fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (family == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(address);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof v4;
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_loopback;
      length = sizeof v6;
    }
    if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd.fd, 4096) != 0) fd.reset();
    else ::getsockname(fd.fd, reinterpret_cast<sockaddr*>(&address), &length);
  }
  bool ok() const { return fd.fd >= 0; }
  uint16_t port() const {
    return ntohs(family == AF_INET ? reinterpret_cast<const sockaddr_in&>(address).sin_port
                                   : reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  Fd connect() const {
    Fd client(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(client.fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) client.reset();
    return client;
  }
  // The next peer, waiting for it a generous while (a child process
  // connects at its own pace).
  Fd accept() const {
    pollfd ready{fd.fd, POLLIN, 0};
    if (::poll(&ready, 1, 20'000) != 1) return Fd();
    return Fd(::accept4(fd.fd, nullptr, nullptr, SOCK_CLOEXEC));
  }
};

// A process of the second local user that opens `count` connections to
// `port` and holds them while this object lives.
struct OtherUsersPeers {
  pid_t pid = -1;
  Fd hold;
  OtherUsersPeers(uint16_t port, int count) {
    const std::string script = "for i in $(seq " + std::to_string(count) + "); do exec {fd}<>/dev/tcp/127.0.0.1/" +
                               std::to_string(port) + " || exit 3; done; read -r _";
    std::vector<std::string> args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     "--",      "/bin/bash",     "-c",            script};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // It waits on a pipe of ours, which ends with this object.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    hold = Fd(pipeFds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
    if (::posix_spawnp(&pid, "setpriv", &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[0]);
  }
  ~OtherUsersPeers() {
    hold.reset();
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

std::optional<uint32_t> ownerOf(int accepted) {
  const std::optional<TcpPeer> peer = connectedTcpPeer(accepted);
  EXPECT_TRUE(peer);
  if (!peer) return std::nullopt;
  EXPECT_TRUE(peer->owner.ok()) << peer->owner.error().message;
  return peer->owner.ok() ? *peer->owner : std::nullopt;
}

// The read calls this thread has made so far.
uint64_t readCalls() {
  std::ifstream in("/proc/thread-self/io");
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value)
    if (key == "syscr:") return value;
  ADD_FAILURE() << "no read count in /proc/thread-self/io";
  return 0;
}

TEST(SocketOwnerTest, TellsWhoHoldsThePeersSocket) {
  const Listener v4(AF_INET);
  ASSERT_TRUE(v4.ok());
  const auto uid = static_cast<uint32_t>(::getuid());

  Fd own = v4.connect();
  Fd ownAccepted = v4.accept();
  EXPECT_EQ(ownerOf(ownAccepted.fd), uid) << "this user's IPv4 peer";

  const Listener v6(AF_INET6);
  if (v6.ok()) {
    Fd own6 = v6.connect();
    Fd own6Accepted = v6.accept();
    EXPECT_EQ(ownerOf(own6Accepted.fd), uid) << "this user's IPv6 peer";
  }

  // Closed by its process before we look: the kernel finishes the socket
  // alone and lists it under uid 0, which must not pass for root.
  Fd closed = v4.connect();
  Fd closedAccepted = v4.accept();
  closed.reset();
  EXPECT_EQ(ownerOf(closedAccepted.fd), std::nullopt) << "a peer whose process closed it";

  // Reset: the socket is gone at once.
  const TcpEndpoint ours = endpoint("127.0.0.1", v4.port());
  Fd reset = v4.connect();
  Fd resetAccepted = v4.accept();
  const std::optional<TcpPeer> beforeReset = connectedTcpPeer(resetAccepted.fd);
  ASSERT_TRUE(beforeReset);
  const linger abort{1, 0};
  ::setsockopt(reset.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  reset.reset();
  EXPECT_EQ(peerSocketOwner(beforeReset->endpoint, ours).valueOr(uid), std::nullopt) << "a reset peer";

  // No connection has this pair; the kernel's nearest match, the listener
  // on the "peer's" port, is not the peer.
  EXPECT_EQ(peerSocketOwner(endpoint("127.0.0.1", 1), ours).valueOr(uid), std::nullopt);
  EXPECT_EQ(peerSocketOwner(ours, endpoint("127.0.0.1", 1)).valueOr(uid), std::nullopt);

  if (::geteuid() != 0) GTEST_SKIP() << "connecting as a second user (setpriv --reuid=65534) needs root";
  OtherUsersPeers other(v4.port(), 1);
  ASSERT_GT(other.pid, 0);
  Fd otherAccepted = v4.accept();
  ASSERT_GE(otherAccepted.fd, 0);
  EXPECT_EQ(ownerOf(otherAccepted.fd), kOtherUser) << "another user's peer";
}

// However many sockets other users hold, a lookup asks the kernel for the one
// socket and reads no table of them.
TEST(SocketOwnerTest, ALookupReadsNoTableOfSockets) {
  const Listener v4(AF_INET);
  ASSERT_TRUE(v4.ok());
  constexpr int kForeign = 500;
  std::optional<OtherUsersPeers> other;
  std::vector<Fd> foreign;
  if (::geteuid() == 0) {
    other.emplace(v4.port(), kForeign);
    for (int i = 0; i < kForeign; ++i) {
      foreign.push_back(v4.accept());
      ASSERT_GE(foreign.back().fd, 0) << "the other user's connection " << i;
    }
  }
  Fd own = v4.connect();
  Fd ownAccepted = v4.accept();

  // A count reads its own file; what it costs is measured first.
  const uint64_t start = readCalls();
  const uint64_t countItself = readCalls() - start;
  const uint64_t before = readCalls();
  const std::optional<TcpPeer> peer = connectedTcpPeer(ownAccepted.fd);
  const uint64_t after = readCalls();
  ASSERT_TRUE(peer && peer->owner.ok());
  EXPECT_EQ(*peer->owner, static_cast<uint32_t>(::getuid()));
  EXPECT_EQ(after - before - countItself, 0u) << "read calls made by the lookup";
  if (!foreign.empty()) {
    EXPECT_EQ(ownerOf(foreign.front().fd), kOtherUser);
  }
}

// The kernel answers "no such socket" both for a pair that is no connection
// and for every pair when it has no diagnostics for TCP (inet_diag or
// tcp_diag not loaded): asked about our own end as well, it tells them apart.
TEST(SocketOwnerTest, AKernelThatListsNoSocketCannotTellTheOwner) {
  const Listener v4(AF_INET);
  ASSERT_TRUE(v4.ok());
  Fd peer = v4.connect();
  Fd accepted = v4.accept();
  const auto uid = static_cast<uint32_t>(::getuid());
  const TcpEndpoint ours = endpoint("127.0.0.1", v4.port());

  using Answer = Result<std::optional<SocketRecord>>;
  struct Case {
    const char* kernel;
    std::function<Answer(const TcpEndpoint&, const TcpEndpoint&)> ask;
    std::optional<std::optional<uint32_t>> owner;  // nothing: the lookup failed
  };
  const std::vector<Case> cases = {
      {"without TCP diagnostics", [](const TcpEndpoint&, const TcpEndpoint&) { return Answer(std::nullopt); },
       std::nullopt},
      {"that lists only our end",
       [&](const TcpEndpoint& local, const TcpEndpoint& remote) {
         if (local != ours) return Answer(std::nullopt);
         return Answer(SocketRecord{local, remote, 1, uid, 42});
       },
       std::optional<uint32_t>()},
      {"that names only our listener in our end's place",
       [&](const TcpEndpoint& local, const TcpEndpoint&) {
         if (local != ours) return Answer(std::nullopt);
         return Answer(SocketRecord{local, TcpEndpoint{}, 10, uid, 42});
       },
       std::optional<uint32_t>()},
      {"that lists the peer's socket",
       [&](const TcpEndpoint& local, const TcpEndpoint& remote) {
         return Answer(SocketRecord{local, remote, 1, kOtherUser, 42});
       },
       std::optional<uint32_t>(kOtherUser)},
      {"that refuses", [](const TcpEndpoint&, const TcpEndpoint&) { return Answer(Error("refused", EINVAL)); },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kernel);
    const std::optional<TcpPeer> found = connectedTcpPeer(accepted.fd, c.ask);
    ASSERT_TRUE(found);
    if (!c.owner) {
      EXPECT_FALSE(found->owner.ok()) << "owner " << found->owner->value_or(uint32_t(-1));
      continue;
    }
    ASSERT_TRUE(found->owner.ok()) << found->owner.error().message;
    EXPECT_EQ(*found->owner, *c.owner);
  }
}

TEST(SocketOwnerTest, EndpointsReadAndPrintBothFamilies) {
  EXPECT_FALSE(TcpEndpoint::parse("localhost", 1));
  EXPECT_EQ(endpoint("::ffff:127.0.0.1", 80), endpoint("127.0.0.1", 80));
  EXPECT_EQ(endpoint("::ffff:127.0.0.1", 80).description(), "127.0.0.1:80");
  EXPECT_EQ(endpoint("::1", 80).description(), "[::1]:80");
}

}  // namespace
}  // namespace voxlet
