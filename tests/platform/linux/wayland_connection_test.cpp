// Our Wayland connection against a compositor of the test's own on a socket
// in a temporary folder: the few bytes of the protocol the connection's
// start needs, a protocol error followed by the close, and a compositor that
// takes the socket and never answers. No display is needed.

#include "platform/linux/wayland/wayland_connection.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-client.h>

#include <QCoreApplication>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/scoped_environment.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {

using namespace std::chrono_literals;

void coreApplication() {
  static int argc = 1;
  static char name[] = "platform-tests";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

// A compositor as small as these tests need. Each client it takes is either
// greeted (its registry request read and the sync of the first roundtrip
// answered, no global announced), then left to the test; or held without a
// word until the compositor gives up on it (long after any bounded wait
// would have ended) or ends.
class FakeCompositor {
 public:
  enum class Greeting { answer, never };
  static constexpr auto kGiveUpOnSilentAfter = 15s;
  // The id a client's first object (its registry) gets.
  static constexpr uint32_t kRegistryId = 2;

  FakeCompositor() : path_(dir_.path() / "wayland-fake") {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listen_, 16), 0);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeCompositor() {
    const uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    for (const int fd : clients_) ::close(fd);
    for (const int fd : silent_) ::close(fd);
    ::close(listen_);
    ::close(stop_);
  }

  std::string path() const { return path_.string(); }

  // How the next client taken is met (by default: greeted).
  void greetNext(Greeting greeting) {
    std::lock_guard lock(mutex_);
    greetings_.push_back(greeting);
  }

  // Sends the newest greeted client a protocol error on its registry, then
  // closes its socket, as a compositor ends a client that broke the protocol.
  void failNewest(uint32_t code, const std::string& message) {
    const int fd = takeNewest();
    drain(fd);
    const uint32_t length = static_cast<uint32_t>(message.size() + 1);
    const uint32_t padded = (length + 3) & ~3u;
    std::vector<uint32_t> words = {1, 0, kRegistryId, code, length};
    std::string bytes(reinterpret_cast<const char*>(words.data()), words.size() * 4);
    bytes += message;
    bytes.resize(bytes.size() + padded - message.size(), '\0');
    const uint32_t header = static_cast<uint32_t>(bytes.size()) << 16;  // opcode 0: error
    std::memcpy(bytes.data() + 4, &header, 4);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }

  // Closes the newest greeted client's socket without a word.
  void closeNewest() {
    const int fd = takeNewest();
    drain(fd);
    ::close(fd);
  }

  // Whether a client taken without an answer is still held: the compositor
  // has not given up on it.
  bool holdsSilentClient() const {
    std::lock_guard lock(mutex_);
    return !silent_.empty() && !gaveUp_;
  }

 private:
  int takeNewest() {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, 20s, [&] { return !clients_.empty(); }));
    if (clients_.empty()) return -1;
    const int fd = clients_.back();
    clients_.pop_back();
    return fd;
  }

  // Reads what the client sent that is not read yet: a socket closed with
  // unread bytes would reset the client's end instead of ending it.
  static void drain(int fd) {
    char buffer[4096];
    pollfd in{fd, POLLIN, 0};
    while (::poll(&in, 1, 0) > 0 && ::read(fd, buffer, sizeof buffer) > 0) {
    }
  }

  void serve() {
    while (true) {
      pollfd fds[2] = {{listen_, POLLIN, 0}, {stop_, POLLIN, 0}};
      ::poll(fds, 2, 100);
      if (fds[1].revents) return;
      {
        std::lock_guard lock(mutex_);
        if (!silent_.empty() && !gaveUp_ && std::chrono::steady_clock::now() - silentSince_ > kGiveUpOnSilentAfter) {
          for (const int fd : silent_) ::shutdown(fd, SHUT_RDWR);
          gaveUp_ = true;
        }
      }
      if (!(fds[0].revents & POLLIN)) continue;
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Greeting greeting = Greeting::answer;
      {
        std::lock_guard lock(mutex_);
        if (!greetings_.empty()) {
          greeting = greetings_.front();
          greetings_.pop_front();
        }
      }
      if (greeting == Greeting::answer && !answerFirstSync(fd)) {
        ::close(fd);
        continue;
      }
      std::lock_guard lock(mutex_);
      if (greeting == Greeting::never) {
        silent_.push_back(fd);
        silentSince_ = std::chrono::steady_clock::now();
      } else {
        clients_.push_back(fd);
      }
      changed_.notify_all();
    }
  }

  // Reads requests until the client's wl_display.sync, and answers it.
  bool answerFirstSync(int fd) {
    std::string in;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd readable{fd, POLLIN, 0};
      if (::poll(&readable, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) return false;
      in.append(buffer, static_cast<size_t>(got));
      while (in.size() >= 8) {
        uint32_t header[2];
        std::memcpy(header, in.data(), 8);
        const size_t size = header[1] >> 16;
        if (size < 8 || in.size() < size) break;
        const bool sync = header[0] == 1 && (header[1] & 0xffff) == 0;
        uint32_t callback = 0;
        if (sync && size >= 12) std::memcpy(&callback, in.data() + 8, 4);
        in.erase(0, size);
        if (!sync) continue;
        // wl_callback.done, then wl_display.delete_id of the callback.
        const uint32_t answer[] = {callback, 12u << 16, 1, 1, (12u << 16) | 1, callback};
        return ::write(fd, answer, sizeof answer) == static_cast<ssize_t>(sizeof answer);
      }
    }
    return false;
  }

  testing::TempDir dir_;
  const std::filesystem::path path_;
  int listen_ = -1, stop_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Greeting> greetings_;  // guarded by mutex_
  std::vector<int> clients_;        // guarded by mutex_: greeted, not yet taken by the test
  std::vector<int> silent_;         // guarded by mutex_
  std::chrono::steady_clock::time_point silentSince_;
  bool gaveUp_ = false;  // guarded by mutex_
  std::thread thread_;
};

// The compositor sends a protocol error and closes the socket. Whether our
// side reads first (the error, then the end) or writes first (the write
// fails on the closed socket with the error still unread), the log names
// the protocol error, not the failed write.
TEST(WaylandConnectionTest, AProtocolErrorIsNamedWhicheverOfTheErrorAndTheCloseIsSeenFirst) {
  coreApplication();
  struct Case {
    const char* name;
    std::function<void(WaylandConnection&)> notice;
  };
  const Case cases[] = {
      {"read first",
       [](WaylandConnection& c) { c.dispatchUntil([] { return false; }, std::chrono::milliseconds(2000)); }},
      {"write first",
       [](WaylandConnection& c) {
         wl_callback_destroy(wl_display_sync(c.display()));
         EXPECT_FALSE(c.flush());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCompositor compositor;
    testing::ScopedEnvironmentVariable display("WAYLAND_DISPLAY", compositor.path());
    auto connection = WaylandConnection::connect();
    ASSERT_TRUE(connection.ok()) << connection.error().message;
    testing::LogCapture logs;
    compositor.failNewest(7, "a bogus request");

    c.notice(**connection);
    EXPECT_TRUE((*connection)->broken());
    EXPECT_TRUE(logs.contains("The Wayland compositor closed our connection: protocol error 7 on wl_registry"))
        << (logs.lines().empty() ? "(nothing logged)" : logs.lines().back());
  }
}

// Made again, the connection meets a compositor that took the socket and
// never answers: the try ends within its short wait (the window is not held
// until the compositor gives up), says why, and the next try after its pause
// finds the compositor answering again.
TEST(WaylandConnectionTest, ACompositorThatNeverAnswersHoldsTheTryToConnectAgainOnlyBriefly) {
  coreApplication();
  FakeCompositor compositor;
  testing::ScopedEnvironmentVariable display("WAYLAND_DISPLAY", compositor.path());
  testing::VirtualTimeExecutor clock;
  auto connection = WaylandConnection::connect(&clock);
  ASSERT_TRUE(connection.ok()) << connection.error().message;
  WaylandConnection& wayland = **connection;
  int restored = 0;
  auto subscription = wayland.restored.connect([&] { ++restored; });
  compositor.greetNext(FakeCompositor::Greeting::never);
  compositor.closeNewest();
  wayland.dispatchUntil([&] { return wayland.broken(); }, std::chrono::milliseconds(20000));
  ASSERT_TRUE(wayland.broken());
  testing::LogCapture logs;
  clock.runUntilIdle();

  clock.advance(WaylandConnection::kFirstRetry);
  EXPECT_TRUE(compositor.holdsSilentClient()) << "the try waited until the compositor gave up";
  EXPECT_TRUE(logs.contains("Connecting again to the Wayland compositor failed: The Wayland compositor did not answer "
                            "within 0.25 s. Next try in 1.0 s"))
      << (logs.lines().empty() ? "(nothing logged)" : logs.lines().back());
  EXPECT_EQ(restored, 0);
  EXPECT_TRUE(wayland.broken());

  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(restored, 1);
  EXPECT_FALSE(wayland.broken());
}

}  // namespace
}  // namespace voxlet
