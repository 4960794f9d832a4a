#include "platform/linux/wayland/sway_workspace.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSocketNotifier>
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
  int requests = -1;  // request/answer socket
  int events = -1;    // subscribed to window events
  std::unique_ptr<QSocketNotifier> notifier;

  ~Impl() {
    notifier.reset();
    if (requests >= 0) ::close(requests);
    if (events >= 0) ::close(events);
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

  std::vector<SwayView> views() {
    auto tree = ask(kGetTree, "");
    return tree ? swayViewsByFocus(*tree) : std::vector<SwayView>{};
  }
};

Result<std::unique_ptr<SwayWorkspace>> SwayWorkspace::create(const std::string& socketPath) {
  auto impl = std::make_unique<Impl>();
  impl->path = socketPath;
  impl->requests = connectTo(socketPath);
  if (impl->requests < 0) return Error("Cannot connect to sway's IPC socket " + socketPath + ": " + std::strerror(errno));
  if (!impl->ask(kGetTree, "")) return Error("sway's IPC socket " + socketPath + " gave no window tree.");
  impl->events = connectTo(socketPath);
  if (impl->events >= 0 && sendMessage(impl->events, kSubscribe, "[\"window\"]")) {
    auto answer = readMessage(impl->events);
    if (!answer || !succeeded(answer->second)) {
      ::close(impl->events);
      impl->events = -1;
    }
  }
  auto workspace = std::unique_ptr<SwayWorkspace>(new SwayWorkspace(std::move(impl)));
  workspace->last_ = workspace->frontmostApplication();
  return workspace;
}

SwayWorkspace::SwayWorkspace(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  if (impl_->events < 0) return;
  impl_->notifier = std::make_unique<QSocketNotifier>(impl_->events, QSocketNotifier::Read);
  QObject::connect(impl_->notifier.get(), &QSocketNotifier::activated, [this] { windowEvent(); });
}

SwayWorkspace::~SwayWorkspace() = default;

void SwayWorkspace::windowEvent() {
  // One event per wake-up; a stream that breaks stops the watching, the
  // queries keep working.
  if (!readMessage(impl_->events)) {
    impl_->notifier.reset();
    ::close(impl_->events);
    impl_->events = -1;
    return;
  }
  auto now = frontmostApplication();
  if (now == last_) return;
  last_ = now;
  didActivateApplication.notify(now);
}

std::optional<RunningApplication> SwayWorkspace::frontmostApplication() const {
  const auto views = impl_->views();
  if (views.empty() || !views.front().focused) return std::nullopt;
  const SwayView& view = views.front();
  return RunningApplication{view.applicationId(), view.appId.empty() ? view.windowClass : view.appId, view.pid};
}

std::optional<std::string> SwayWorkspace::frontmostWindowTitle() const {
  const auto views = impl_->views();
  if (views.empty() || !views.front().focused || views.front().name.empty()) return std::nullopt;
  return views.front().name;
}

bool SwayWorkspace::returnFocusFromOwnWindows() {
  const auto views = impl_->views();
  if (views.empty() || !views.front().focused) return false;
  const auto self = static_cast<std::int64_t>(::getpid());
  if (views.front().pid != self) return true;
  for (const auto& view : views) {
    if (view.pid == self) continue;
    // The id is a number from sway itself: nothing here is outside text.
    auto answer = impl_->ask(kRunCommand, "[con_id=" + std::to_string(view.id) + "] focus");
    return answer && succeeded(*answer);
  }
  return false;
}

}  // namespace voxlet
