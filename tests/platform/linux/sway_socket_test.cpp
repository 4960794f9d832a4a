#include "platform/linux/wayland/sway_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "support/temp_home.h"

namespace voxlet {
namespace {

sockaddr_un addressOf(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  return address;
}

// A unix socket file at `path`, owned by `uid`, that nobody listens on.
void makeSocket(const std::filesystem::path& path, uid_t uid) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const sockaddr_un address = addressOf(path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  ::close(fd);
  if (uid != ::getuid()) {
    ASSERT_EQ(::chown(path.c_str(), uid, static_cast<gid_t>(-1)), 0);
  }
}

// A socket this process listens on while the object lives.
class Listener {
 public:
  explicit Listener(const std::filesystem::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    const sockaddr_un address = addressOf(path);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

 private:
  int fd_;
};

// A process of `uid` that listens on a socket in `folder` named after itself,
// as sway does, until the object goes.
class ListenerOfUser {
 public:
  ListenerOfUser(const std::filesystem::path& folder, uid_t uid) {
    int ready[2], done[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(done), 0);
    // The child only makes calls that are safe after a fork: no allocation.
    const std::string prefix = (folder / ("sway-ipc." + std::to_string(uid) + ".")).string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(done[1]);
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(1);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      char* end = std::copy(prefix.begin(), prefix.end(), address.sun_path);
      end = std::to_chars(end, address.sun_path + sizeof address.sun_path - 6, ::getpid()).ptr;
      std::memcpy(end, ".sock", 6);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0)
        ::_exit(1);
      char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
      while (::read(done[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    done_ = done[1];
    char byte = 0;
    listening_ = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    path_ = (folder / ("sway-ipc." + std::to_string(uid) + "." + std::to_string(pid_) + ".sock")).string();
  }
  ~ListenerOfUser() {
    ::close(done_);
    ::waitpid(pid_, nullptr, 0);
  }
  ListenerOfUser(const ListenerOfUser&) = delete;
  ListenerOfUser& operator=(const ListenerOfUser&) = delete;

  bool listening() const { return listening_; }
  pid_t pid() const { return pid_; }
  const std::string& path() const { return path_; }

 private:
  pid_t pid_ = -1;
  int done_ = -1;
  bool listening_ = false;
  std::string path_;
};

std::string name(uid_t uid, pid_t pid) {
  return "sway-ipc." + std::to_string(uid) + "." + std::to_string(pid) + ".sock";
}

TEST(SwaySocketTest, FoundAsSwaymsgFindsItAndOnlyWhereItIsTheCompositorsOrThisUsersSway) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to give a socket another owner";
  const uid_t me = ::getuid(), other = 65534;
  const pid_t compositor = ::getpid();  // a live process that is not sway
  testing::TempDir runtime, swayRuntime;
  // The other user's compositor draws in a folder anyone may write to.
  std::filesystem::permissions(swayRuntime.path(), std::filesystem::perms::all);
  Listener listener(runtime.path() / name(me, compositor));
  ListenerOfUser otherCompositor(swayRuntime.path(), other);
  ASSERT_TRUE(otherCompositor.listening());
  makeSocket(swayRuntime.path() / name(me, otherCompositor.pid()), other);  // its name lies about the owner
  std::ofstream(runtime.path() / name(me, compositor + 1)) << "not a socket";
  const std::string mine = (runtime.path() / name(me, compositor)).string();

  struct Case {
    const char* name;
    SwaySocketSearch search;
    std::optional<FoundSwaySocket> expected;
  };
  auto search = [&](std::string swaysock, std::string display, pid_t pid, uid_t uid, std::string asked = "") {
    return SwaySocketSearch{std::move(swaysock), runtime.path().string(), std::move(display), pid, uid, me,
                            [asked] { return asked; }};
  };
  auto compositorSource = [](pid_t pid) {
    return "the IPC socket of the compositor (sway, pid " + std::to_string(pid) + ")";
  };
  const Case cases[] = {
      {"SWAYSOCK wins", search("/run/x.sock", "wayland-1", compositor, me), FoundSwaySocket{"/run/x.sock", "SWAYSOCK"}},
      {"sway answers with the compositor's socket", search("", "wayland-1", compositor, me, mine + "\n"),
       FoundSwaySocket{mine, "sway --get-socketpath"}},
      // Held to the scan's test: the process listening there is no sway and
      // not the compositor.
      {"sway answers with a socket of neither", search("", "wayland-1", 0, me, mine + "\n"), std::nullopt},
      {"sway answers with another user's socket", search("", "wayland-1", compositor, me, otherCompositor.path()),
       FoundSwaySocket{mine, compositorSource(compositor)}},
      {"the compositor's socket in the runtime folder", search("", "wayland-1", compositor, me),
       FoundSwaySocket{mine, compositorSource(compositor)}},
      {"the compositor of another user, in the folder of its display",
       search("", (swayRuntime.path() / "wayland-1").string(), otherCompositor.pid(), other),
       FoundSwaySocket{otherCompositor.path(), compositorSource(otherCompositor.pid())}},
      // This test process is no sway: a socket named after it is not one.
      {"no compositor known, no sway of this user", search("", "wayland-1", 0, me), std::nullopt},
      {"another user's compositor is not looked for in our folder", search("", "wayland-1", compositor, other),
       std::nullopt},
      {"sway's answer must be a socket", search("", "wayland-1", 0, me, "/nonexistent.sock"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(findSwaySocket(c.search), c.expected);
  }
}

// Anyone of the compositor's user can make a socket named after the
// compositor in a folder anyone may write to: only the compositor listening
// on it makes it the compositor's.
TEST(SwaySocketTest, TheCompositorsSocketIsTheOneTheCompositorListensOn) {
  const uid_t me = ::getuid();
  struct Case {
    const char* name;
    pid_t compositor;  // the pid the socket is named after and the Wayland peer has
    bool listen;       // this process listens on it
    bool found;
  };
  const Case cases[] = {
      {"the compositor listens", ::getpid(), true, true},
      {"planted by another process of the compositor's user", ::getppid(), true, false},
      {"nobody listens", ::getpid(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir display;
    std::filesystem::permissions(display.path(), std::filesystem::perms::all);
    const auto path = display.path() / name(me, c.compositor);
    std::optional<Listener> listener;
    if (c.listen) listener.emplace(path);
    else makeSocket(path, me);
    SwaySocketSearch search{"", "", (display.path() / "wayland-0").string(), c.compositor, me, me, {}};
    const auto found = findSwaySocket(search);
    EXPECT_EQ(found.has_value(), c.found) << (found ? found->path : std::string("none"));
  }
}

}  // namespace
}  // namespace voxlet
