// What the plugin server's door costs per accepted connection: finding who
// holds the peer's socket, while another local user (uid 65534) holds 0 or
// 24,000 loopback connections of its own (48,000 sockets, in processes of
// 6,000 connections each). The lookup must cost the same in both.
// Needs root (to become the second user); without it only the 0 case runs.

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/net/socket_owner.h"

namespace voxlet {
namespace {

constexpr uid_t kOtherUser = 65534;
constexpr int kPerProcess = 6'000;

int loopbackListener(sockaddr_in& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return -1;
  return fd;
}

// Processes of the other user, each holding kPerProcess connections between
// sockets of its own until it is killed.
class ForeignConnections {
 public:
  explicit ForeignConnections(int count) {
    for (int made = 0; made < count; made += kPerProcess) spawn(std::min(kPerProcess, count - made));
  }
  ~ForeignConnections() {
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  bool ok() const { return ok_; }

 private:
  void spawn(int count) {
    int ready[2];
    if (::pipe(ready) != 0) return void(ok_ = false);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
          ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
        ::_exit(2);
      // Set after the change of user, which clears it; ends with the bench.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(6);
      sockaddr_in address{};
      const int listener = loopbackListener(address);
      if (listener < 0) ::_exit(3);
      for (int i = 0; i < count; ++i) {
        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::accept(listener, nullptr, nullptr) < 0)
          ::_exit(4);
      }
      const char done = 1;
      if (::write(ready[1], &done, 1) != 1) ::_exit(5);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    if (pid < 0) return void(ok_ = false);
    children_.push_back(pid);
    char done = 0;
    if (::read(ready[0], &done, 1) != 1) ok_ = false;
    ::close(ready[0]);
  }

  std::vector<pid_t> children_;
  bool ok_ = true;
};

void BM_PeerOwnerLookup(benchmark::State& state) {
  const int foreign = static_cast<int>(state.range(0));
  if (foreign > 0 && ::geteuid() != 0) return state.SkipWithError("becoming a second user needs root");
  // Made once per count: setting up 24,000 connections takes a while.
  static std::map<int, std::unique_ptr<ForeignConnections>> made;
  auto& others = made[foreign];
  if (!others) others = std::make_unique<ForeignConnections>(foreign);
  if (!others->ok()) return state.SkipWithError("the other user's connections could not be made");

  sockaddr_in address{};
  const int listener = loopbackListener(address);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return state.SkipWithError("cannot connect on loopback");
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  for (auto _ : state) {
    auto peer = connectedTcpPeer(accepted);
    if (!peer) state.SkipWithError("no peer found");
    benchmark::DoNotOptimize(peer);
  }
  ::close(accepted);
  ::close(client);
  ::close(listener);
}
BENCHMARK(BM_PeerOwnerLookup)->ArgName("foreignConnections")->Arg(0)->Arg(24'000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace voxlet
