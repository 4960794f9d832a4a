#include "platform/linux/wayland/sway_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_home.h"

namespace voxlet {
namespace {

// A listening-free unix socket file at `path`, owned by `uid`.
void makeSocket(const std::filesystem::path& path, uid_t uid) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  ::close(fd);
  if (uid != ::getuid()) {
    ASSERT_EQ(::chown(path.c_str(), uid, static_cast<gid_t>(-1)), 0);
  }
}

std::string name(uid_t uid, pid_t pid) {
  return "sway-ipc." + std::to_string(uid) + "." + std::to_string(pid) + ".sock";
}

TEST(SwaySocketTest, FoundAsSwaymsgFindsItAndOnlyWhereItIsTheCompositorsOrThisUsersSway) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to give a socket another owner";
  const uid_t me = ::getuid(), other = 65534;
  const pid_t compositor = ::getpid();  // a live process that is not sway
  testing::TempDir runtime, swayRuntime;
  makeSocket(runtime.path() / name(me, compositor), me);
  makeSocket(swayRuntime.path() / name(other, compositor), other);
  makeSocket(swayRuntime.path() / name(me, compositor), other);  // its name lies about the owner
  std::ofstream(runtime.path() / name(me, compositor + 1)) << "not a socket";
  const std::string mine = (runtime.path() / name(me, compositor)).string();
  const std::string swayOwn = (swayRuntime.path() / name(other, compositor)).string();

  struct Case {
    const char* name;
    SwaySocketSearch search;
    std::optional<FoundSwaySocket> expected;
  };
  auto search = [&](std::string swaysock, std::string display, pid_t pid, uid_t uid, std::string asked = "") {
    return SwaySocketSearch{std::move(swaysock), runtime.path().string(), std::move(display), pid, uid, me,
                            [asked] { return asked; }};
  };
  const std::string compositorSource = "the IPC socket of the compositor (sway, pid " + std::to_string(compositor) + ")";
  const Case cases[] = {
      {"SWAYSOCK wins", search("/run/x.sock", "wayland-1", compositor, me), FoundSwaySocket{"/run/x.sock", "SWAYSOCK"}},
      {"sway answers", search("", "wayland-1", 0, me, mine + "\n"), FoundSwaySocket{mine, "sway --get-socketpath"}},
      {"the compositor's socket in the runtime folder", search("", "wayland-1", compositor, me),
       FoundSwaySocket{mine, compositorSource}},
      {"the compositor of another user, in the folder of its display",
       search("", (swayRuntime.path() / "wayland-1").string(), compositor, other),
       FoundSwaySocket{swayOwn, compositorSource}},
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

}  // namespace
}  // namespace voxlet
