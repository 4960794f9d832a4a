#include "platform/linux/wayland/sway_workspace.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/eventfd.h>

#include <QObject>
#include <QTimer>
#include <deque>
#include <functional>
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
// One answer, however it is cut into parts, comes within this; so does the
// whole start-up (the GUI thread waits for it).
constexpr std::chrono::milliseconds kAnswerTimeout{1000};
// How long keys wait for the focus to come back from a window of ours.
constexpr std::chrono::milliseconds kFocusDeadline{250};

using Deadline = std::chrono::steady_clock::time_point;

Deadline deadlineIn(std::chrono::milliseconds time) { return std::chrono::steady_clock::now() + time; }

// Waits until `fd` is ready for `events` or the deadline passes.
bool waitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

// sway answers a command or a subscription with `{"success": true}`, or an
// array of those (one per command).
bool succeeded(const std::string& answer) {
  const auto json = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
  const auto& first = json.is_array() && !json.empty() ? json.front() : json;
  if (!first.is_object()) return false;
  const auto it = first.find("success");
  return it != first.end() && it->is_boolean() && it->get<bool>();
}

// Who listens on the other end of a connected socket.
struct Listener {
  pid_t pid = 0;
  uid_t uid = 0;
  bool operator==(const Listener&) const = default;
};

std::optional<Listener> listenerOf(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
    return std::nullopt;
  return Listener{credentials.pid, credentials.uid};
}

// Never blocks: a listener whose backlog is full refuses at once instead of
// holding the caller.
int connectTo(const std::string& path) {
  sockaddr_un address{};
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

bool writeAll(int fd, const char* data, size_t size, Deadline deadline) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (!waitFor(fd, POLLOUT, deadline)) return false;
      continue;
    }
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly `size` bytes by the deadline, however they are cut up.
bool readAll(int fd, char* data, size_t size, Deadline deadline) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (!waitFor(fd, POLLIN, deadline)) return false;
      continue;
    }
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool sendMessage(int fd, uint32_t type, const std::string& payload, Deadline deadline) {
  std::string message(kMagic, sizeof(kMagic));
  const auto length = static_cast<uint32_t>(payload.size());
  message.append(reinterpret_cast<const char*>(&length), 4);
  message.append(reinterpret_cast<const char*>(&type), 4);
  message += payload;
  return writeAll(fd, message.data(), message.size(), deadline);
}

// One message: its type and payload; nullopt on a broken or foreign stream,
// or when it is not all there by the deadline.
std::optional<std::pair<uint32_t, std::string>> readMessage(int fd, Deadline deadline) {
  char header[kHeaderSize];
  if (!readAll(fd, header, kHeaderSize, deadline) || std::memcmp(header, kMagic, sizeof(kMagic)) != 0)
    return std::nullopt;
  uint32_t length = 0;
  uint32_t type = 0;
  std::memcpy(&length, header + sizeof(kMagic), 4);
  std::memcpy(&type, header + sizeof(kMagic) + 4, 4);
  if (length > kMaxPayload) return std::nullopt;
  std::string payload(length, '\0');
  if (!readAll(fd, payload.data(), length, deadline)) return std::nullopt;
  return std::make_pair(type, std::move(payload));
}

}  // namespace

struct SwayWorkspace::Impl {
  std::string path;
  // Who listened on `path` when the workspace was made: a connection made
  // again later is kept only when the same process answers it (sway may
  // have gone, and whoever may write the folder may listen there now).
  std::optional<Listener> listener;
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

  // A new connection to `path`, to the same listener as the first one.
  int reconnect() const {
    const int fd = connectTo(path);
    if (fd < 0) return -1;
    if (listener && listenerOf(fd) == listener) return fd;
    ::close(fd);
    return -1;
  }

  // Sends one request and returns its answer by the deadline; reconnects
  // once when sway closed the socket (it restarts with a new one, but a
  // reload keeps it).
  std::optional<std::string> ask(uint32_t type, const std::string& payload, Deadline deadline) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (requests < 0) requests = reconnect();
      if (requests < 0) return std::nullopt;
      if (sendMessage(requests, type, payload, deadline))
        if (auto answer = readMessage(requests, deadline); answer && answer->first == type)
          return std::move(answer->second);
      ::close(requests);
      requests = -1;
    }
    return std::nullopt;
  }
  std::optional<std::string> ask(uint32_t type, const std::string& payload) {
    return ask(type, payload, deadlineIn(kAnswerTimeout));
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
        if (!readMessage(events, deadlineIn(kAnswerTimeout))) {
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
  impl->listener = listenerOf(impl->requests);
  if (!impl->listener) return Error("Cannot tell who listens on sway's IPC socket " + socketPath + ".");
  // NOTE: the one read on the caller's thread, at start-up, bounded in
  // total: a socket that gives no tree in time is not sway's, and another
  // workspace is chosen.
  const Deadline startUp = deadlineIn(kAnswerTimeout);
  auto tree = impl->ask(kGetTree, "", startUp);
  if (!tree) return Error("sway's IPC socket " + socketPath + " gave no window tree.");
  impl->views = swayViewsByFocus(*tree);
  impl->lastNotified = Impl::frontOf(impl->views);
  impl->events = impl->reconnect();
  if (impl->events >= 0 && sendMessage(impl->events, kSubscribe, "[\"window\"]", startUp)) {
    auto answer = readMessage(impl->events, startUp);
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

void SwayWorkspace::returnFocusFromOwnWindows(std::function<void(bool returned)> then) {
  // The GUI thread hears the outcome once: from the worker, or from the
  // deadline when the worker is still waiting for sway.
  auto settled = std::make_shared<bool>(false);
  auto settle = [settled, then = std::move(then)](bool returned) {
    if (std::exchange(*settled, true)) return;
    if (then) then(returned);
  };
  QTimer::singleShot(kFocusDeadline, impl_->context.get(), [settle] { settle(false); });
  impl_->post([impl = impl_.get(), settle] {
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
    QMetaObject::invokeMethod(impl->context.get(), [settle, returned] { settle(returned); }, Qt::QueuedConnection);
  });
}

}  // namespace voxlet
