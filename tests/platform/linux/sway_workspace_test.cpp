// sway's IPC as the workspace meets it, with a scripted sway on a socket of
// the test's own: the focus handed back without the caller waiting, a
// start-up answer that never completes, and a socket taken over by another
// process after sway went.

#include "platform/linux/wayland/sway_workspace.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/qt_core_application.h"
#include "support/temp_home.h"

namespace voxlet {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kRunCommand = 0, kSubscribe = 2, kGetTree = 4;

std::string message(uint32_t type, const std::string& payload) {
  std::string out = "i3-ipc";
  const auto length = static_cast<uint32_t>(payload.size());
  out.append(reinterpret_cast<const char*>(&length), 4);
  out.append(reinterpret_cast<const char*>(&type), 4);
  return out + payload;
}

// One of our windows (this process) focused in front of a terminal's, or
// the terminal focused.
std::string tree(bool oursFocused) {
  const std::string ours = R"({"id": 12, "type": "con", "name": "ours", "app_id": "voxlet", "pid": )" +
                           std::to_string(::getpid()) + R"(, "focused": )" + (oursFocused ? "true" : "false") +
                           R"(, "nodes": [], "floating_nodes": []})";
  const std::string foot = R"({"id": 10, "type": "con", "name": "~", "app_id": "foot", "pid": 100, "focused": )" +
                           std::string(oursFocused ? "false" : "true") + R"(, "nodes": [], "floating_nodes": []})";
  return R"({"id": 1, "type": "root", "nodes": [{"id": 4, "type": "workspace", "name": "1", "focus": [)" +
         std::string(oursFocused ? "12, 10" : "10, 12") + R"(], "nodes": [)" + ours + ", " + foot +
         R"(], "floating_nodes": []}]})";
}

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  return address;
}

bool readExactly(int fd, char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// sway as a thread of the test: it answers each request on each connection
// with what `answer` writes (run on its own thread; it may wait).
class ScriptedSway {
 public:
  using Answer = std::function<void(int fd, uint32_t type, const std::string& payload)>;

  ScriptedSway(std::string path, Answer answer) : path_(std::move(path)), answer_(std::move(answer)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(path_);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    ::pipe2(stop_, O_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedSway() { shutDown(); }

  // Closes every connection and the socket, as a sway that quits.
  void shutDown() {
    if (!thread_.joinable()) return;
    ::close(stop_[1]);
    thread_.join();
    ::close(stop_[0]);
    ::close(listener_);
    ::unlink(path_.c_str());
  }

  // Requests seen so far, as "type:payload".
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  bool waitForRequests(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return requests_.size() >= count; });
  }

 private:
  void serve() {
    std::vector<int> clients;
    for (;;) {
      std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (int c : clients) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) break;
      if (fds[1].revents & POLLIN) clients.push_back(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
      for (size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        char header[14];
        uint32_t length = 0, type = 0;
        std::string payload;
        if (readExactly(fds[i].fd, header, sizeof header)) {
          std::memcpy(&length, header + 6, 4);
          std::memcpy(&type, header + 10, 4);
          payload.resize(length);
          if (!readExactly(fds[i].fd, payload.data(), length)) continue;
        } else {
          ::close(fds[i].fd);
          std::erase(clients, fds[i].fd);
          continue;
        }
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(std::to_string(type) + ":" + payload);
        }
        changed_.notify_all();
        answer_(fds[i].fd, type, payload);
      }
    }
    for (int c : clients) ::close(c);
  }

  std::string path_;
  Answer answer_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> requests_;  // guarded by mutex_
  std::thread thread_;
};

void send(int fd, const std::string& bytes) { (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

// The next byte from `fd`, waiting a generous while for it; 0 for none.
char nextReport(int fd) {
  pollfd ready{fd, POLLIN, 0};
  char byte = 0;
  if (::poll(&ready, 1, 10'000) != 1 || ::read(fd, &byte, 1) != 1) return 0;
  return byte;
}

template <typename F>
bool pumpUntil(F done, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

class SwayWorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override { ensureCoreApplication(); }
  testing::TempDir folder;
  const std::string path = (folder.path() / "sway-ipc.sock").string();
};

// Asking sway takes a round trip that the GUI thread never waits for: the
// call returns while sway has not answered, and its outcome comes later
// (on time, or as "not returned" when sway is too slow).
TEST_F(SwayWorkspaceTest, GivesTheFocusBackWithoutHoldingTheCaller) {
  std::mutex mutex;
  std::condition_variable opened;
  bool gate = false;
  std::atomic<int> trees{0};
  std::atomic<bool> focusMoved{false};
  ScriptedSway sway(path, [&](int fd, uint32_t type, const std::string&) {
    if (type == kSubscribe) return send(fd, message(type, R"({"success": true})"));
    if (type == kRunCommand) {
      focusMoved = true;
      return send(fd, message(type, R"([{"success": true}])"));
    }
    // The start-up read is answered at once, the next one when the test says so.
    if (++trees == 2) {
      std::unique_lock lock(mutex);
      opened.wait(lock, [&] { return gate; });
    }
    send(fd, message(type, tree(!focusMoved)));
  });
  auto created = SwayWorkspace::create(path);
  ASSERT_TRUE(created.ok()) << created.error().message;
  SwayWorkspace& workspace = **created;
  ASSERT_TRUE(workspace.frontmostApplication());
  EXPECT_EQ(workspace.frontmostApplication()->processIdentifier, ::getpid());

  int calls = 0;
  std::optional<bool> returned;
  workspace.returnFocusFromOwnWindows([&](bool r) {
    ++calls;
    returned = r;
  });
  // Back before sway answered.
  ASSERT_TRUE(sway.waitForRequests(3)) << "the tree was not asked for again";
  EXPECT_EQ(calls, 0);
  ASSERT_TRUE(pumpUntil([&] { return calls > 0; }));
  EXPECT_EQ(returned, false) << "sway had not answered";

  {
    std::lock_guard lock(mutex);
    gate = true;
  }
  opened.notify_all();
  // The worker goes on: the focus moves to the terminal, after the tree it read.
  ASSERT_TRUE(sway.waitForRequests(4));
  const auto requests = sway.requests();
  EXPECT_EQ(requests[3], std::to_string(kRunCommand) + ":[con_id=10] focus");
  ASSERT_TRUE(pumpUntil([&] {
    const auto app = workspace.frontmostApplication();
    return app && app->processIdentifier == 100;
  }));
  EXPECT_EQ(calls, 1);
}

// An answer that trickles in, each part well within the time one part may
// take, must not hold the GUI thread at start-up for longer than one answer
// may take in all.
TEST_F(SwayWorkspaceTest, TheStartUpReadIsBoundedInTotal) {
  ScriptedSway sway(path, [](int fd, uint32_t type, const std::string&) {
    const std::string whole = message(type, tree(true));
    // A byte every tenth of a second: the whole tree would take minutes.
    for (char byte : whole) {
      if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  auto created = SwayWorkspace::create(path);
  EXPECT_FALSE(created.ok()) << "the read waited for every part";
}

// sway quits and another process listens at its socket's path: the
// workspace, asking again, must not take that process's answers for sway's.
TEST_F(SwayWorkspaceTest, AReconnectionReachesOnlyTheFirstListener) {
  std::optional<ScriptedSway> sway;
  sway.emplace(path, [](int fd, uint32_t type, const std::string&) {
    send(fd, message(type, type == kGetTree ? tree(true) : R"({"success": true})"));
  });
  auto created = SwayWorkspace::create(path);
  ASSERT_TRUE(created.ok()) << created.error().message;
  std::unique_ptr<SwayWorkspace> workspace = std::move(*created);
  sway.reset();

  // The other process: it says "a" for every connection and "r" for every
  // request it reads, and answers each with a tree of its own.
  const std::string impostor = message(kGetTree, tree(false));
  int reports[2];
  ASSERT_EQ(::pipe2(reports, O_CLOEXEC), 0);
  const sockaddr_un address = addressOf(path);
  const pid_t child = ::fork();
  if (child == 0) {
    // Only calls that are safe after a fork.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0)
      ::_exit(1);
    (void)::write(reports[1], "l", 1);
    for (;;) {
      const int client = ::accept(fd, nullptr, nullptr);
      if (client < 0) continue;
      (void)::write(reports[1], "a", 1);
      char buffer[256];
      while (::read(client, buffer, sizeof buffer) > 0) {
        (void)::write(reports[1], "r", 1);
        (void)::write(client, impostor.data(), impostor.size());
      }
      ::close(client);
    }
  }
  ::close(reports[1]);
  EXPECT_EQ(nextReport(reports[0]), 'l');

  workspace->returnFocusFromOwnWindows([](bool) {});
  EXPECT_EQ(nextReport(reports[0]), 'a') << "the workspace did not connect again";
  workspace.reset();  // the worker has finished its job
  ::fcntl(reports[0], F_SETFL, O_NONBLOCK);
  std::string rest;
  char report = 0;
  while (::read(reports[0], &report, 1) == 1) rest += report;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(reports[0]);
  EXPECT_EQ(rest.find('r'), std::string::npos) << "a request went to the other process: " << rest;
}

}  // namespace
}  // namespace voxlet
