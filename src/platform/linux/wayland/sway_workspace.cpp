#include "platform/linux/wayland/sway_workspace.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/eventfd.h>

#include <QObject>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/desktop/sway_tree.h"

namespace voxlet {

namespace {

constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr size_t kHeaderSize = sizeof(kMagic) + 8;
constexpr uint32_t kRunCommand = 0;
constexpr uint32_t kSubscribe = 2;
constexpr uint32_t kGetTree = 4;
// Answers larger than this are no tree we can use (a real one is a few KB).
constexpr uint32_t kMaxPayload = 64u << 20;
constexpr int kAnswerTimeoutMs = 1000;
// How long a paste waits for the focus to come back from a window of ours.
constexpr std::chrono::milliseconds kFocusDeadline{250};

// sway answers a command or a subscription with `{"success": true}`, or an
// array of those (one per command).
bool succeeded(const std::string& answer) {
  const auto json = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
  const auto& first = json.is_array() && !json.empty() ? json.front() : json;
  if (!first.is_object()) return false;
  const auto it = first.find("success");
  return it != first.end() && it->is_boolean() && it->get<bool>();
}

int connectTo(const std::string& path) {
  sockaddr_un address{};
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly `size` bytes, waiting at most the answer timeout for each part.
bool readAll(int fd, char* data, size_t size) {
  while (size > 0) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kAnswerTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool sendMessage(int fd, uint32_t type, const std::string& payload) {
  std::string message(kMagic, sizeof(kMagic));
  const auto length = static_cast<uint32_t>(payload.size());
  message.append(reinterpret_cast<const char*>(&length), 4);
  message.append(reinterpret_cast<const char*>(&type), 4);
  message += payload;
  return writeAll(fd, message.data(), message.size());
}

// One message: its type and payload; nullopt on a broken or foreign stream.
std::optional<std::pair<uint32_t, std::string>> readMessage(int fd) {
  char header[kHeaderSize];
  if (!readAll(fd, header, kHeaderSize) || std::memcmp(header, kMagic, sizeof(kMagic)) != 0) return std::nullopt;
  uint32_t length = 0;
  uint32_t type = 0;
  std::memcpy(&length, header + sizeof(kMagic), 4);
  std::memcpy(&type, header + sizeof(kMagic) + 4, 4);
  if (length > kMaxPayload) return std::nullopt;
  std::string payload(length, '\0');
  if (!readAll(fd, payload.data(), length)) return std::nullopt;
  return std::make_pair(type, std::move(payload));
}

}  // namespace

struct SwayWorkspace::Impl {
  std::string path;
  int requests = -1;  // request/answer socket: the worker's after create()
  int events = -1;    // subscribed to window events: the worker's
  int wake = -1;      // eventfd: jobs are waiting, or stop
  SwayWorkspace* owner = nullptr;
  // Lives on the GUI thread: activation notices hop there through it.
  std::unique_ptr<QObject> context = std::make_unique<QObject>();

  std::mutex mutex;
  std::vector<SwayView> views;                    // guarded by mutex: the last tree read
  std::deque<std::function<void()>> jobs;         // guarded by mutex
  bool stopping = false;                          // guarded by mutex
  std::optional<RunningApplication> lastNotified;  // worker only
  std::thread worker;  // last: its body uses everything above

  ~Impl() {
    if (worker.joinable()) {
      {
        std::lock_guard lock(mutex);
        stopping = true;
      }
      signal();
      worker.join();
    }
    context.reset();
    if (requests >= 0) ::close(requests);
    if (events >= 0) ::close(events);
    if (wake >= 0) ::close(wake);
  }

  void signal() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake, &one, sizeof one);
  }

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex);
      jobs.push_back(std::move(job));
    }
    signal();
  }

  // Sends one request and returns its answer; reconnects once when sway
  // closed the socket (it restarts with a new one, but a reload keeps it).
  std::optional<std::string> ask(uint32_t type, const std::string& payload) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (requests < 0) requests = connectTo(path);
      if (requests < 0) return std::nullopt;
      if (sendMessage(requests, type, payload))
        if (auto answer = readMessage(requests); answer && answer->first == type) return std::move(answer->second);
      ::close(requests);
      requests = -1;
    }
    return std::nullopt;
  }

  static std::optional<RunningApplication> frontOf(const std::vector<SwayView>& views) {
    if (views.empty() || !views.front().focused) return std::nullopt;
    const SwayView& view = views.front();
    return RunningApplication{view.applicationId(), view.appId.empty() ? view.windowClass : view.appId, view.pid};
  }

  // Reads the tree again (worker thread) and tells of a new frontmost application.
  std::vector<SwayView> refresh() {
    auto tree = ask(kGetTree, "");
    if (!tree) return snapshot();
    auto fresh = swayViewsByFocus(*tree);
    {
      std::lock_guard lock(mutex);
      views = fresh;
    }
    auto now = frontOf(fresh);
    if (now != lastNotified) {
      lastNotified = now;
      QMetaObject::invokeMethod(
          context.get(), [owner = owner, now] { owner->didActivateApplication.notify(now); }, Qt::QueuedConnection);
    }
    return fresh;
  }

  std::vector<SwayView> snapshot() {
    std::lock_guard lock(mutex);
    return views;
  }

  void run() {
    for (;;) {
      pollfd fds[2] = {{wake, POLLIN, 0}, {events, POLLIN, 0}};
      const int ready = ::poll(fds, events >= 0 ? 2 : 1, -1);
      if (ready < 0 && errno != EINTR) return;
      if (fds[0].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto read = ::read(wake, &count, sizeof count);
        std::deque<std::function<void()>> waiting;
        {
          std::lock_guard lock(mutex);
          if (stopping) return;
          waiting.swap(jobs);
        }
        for (auto& job : waiting) job();
      }
      if (events >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        // A stream that breaks stops the watching; the queries keep working.
        if (!readMessage(events)) {
          ::close(events);
          events = -1;
          continue;
        }
        refresh();
      }
    }
  }
};

Result<std::unique_ptr<SwayWorkspace>> SwayWorkspace::create(const std::string& socketPath) {
  auto impl = std::make_unique<Impl>();
  impl->path = socketPath;
  impl->requests = connectTo(socketPath);
  if (impl->requests < 0) return Error("Cannot connect to sway's IPC socket " + socketPath + ": " + std::strerror(errno));
  // NOTE: the one read on the caller's thread, at start-up: a socket that
  // gives no tree is not sway's, and another workspace is chosen.
  auto tree = impl->ask(kGetTree, "");
  if (!tree) return Error("sway's IPC socket " + socketPath + " gave no window tree.");
  impl->views = swayViewsByFocus(*tree);
  impl->lastNotified = Impl::frontOf(impl->views);
  impl->events = connectTo(socketPath);
  if (impl->events >= 0 && sendMessage(impl->events, kSubscribe, "[\"window\"]")) {
    auto answer = readMessage(impl->events);
    if (!answer || !succeeded(answer->second)) {
      ::close(impl->events);
      impl->events = -1;
    }
  }
  impl->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake < 0) return Error(std::string("Cannot watch sway's IPC socket: ") + std::strerror(errno));
  return std::unique_ptr<SwayWorkspace>(new SwayWorkspace(std::move(impl)));
}

SwayWorkspace::SwayWorkspace(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->owner = this;
  impl_->worker = std::thread([impl = impl_.get()] { impl->run(); });
}

SwayWorkspace::~SwayWorkspace() = default;

std::optional<RunningApplication> SwayWorkspace::frontmostApplication() const {
  return Impl::frontOf(impl_->snapshot());
}

std::optional<std::string> SwayWorkspace::frontmostWindowTitle() const {
  const auto views = impl_->snapshot();
  if (views.empty() || !views.front().focused || views.front().name.empty()) return std::nullopt;
  return views.front().name;
}

bool SwayWorkspace::returnFocusFromOwnWindows() {
  // The tree is read afresh and the focus moved by the worker; the caller
  // (about to send keys) waits for that, but never longer than kFocusDeadline.
  auto answer = std::make_shared<std::promise<bool>>();
  auto result = answer->get_future();
  impl_->post([impl = impl_.get(), answer] {
    auto views = impl->refresh();
    bool returned = false;
    if (!views.empty() && views.front().focused) {
      const auto self = static_cast<std::int64_t>(::getpid());
      if (views.front().pid != self) {
        returned = true;
      } else {
        for (const auto& view : views) {
          if (view.pid == self) continue;
          // The id is a number from sway itself: nothing here is outside text.
          auto reply = impl->ask(kRunCommand, "[con_id=" + std::to_string(view.id) + "] focus");
          returned = reply && succeeded(*reply);
          if (returned) impl->refresh();
          break;
        }
      }
    }
    answer->set_value(returned);
  });
  if (result.wait_for(kFocusDeadline) != std::future_status::ready) return false;
  return result.get();
}

}  // namespace voxlet
