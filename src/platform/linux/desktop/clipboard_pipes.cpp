#include "platform/linux/desktop/clipboard_pipes.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

namespace voxlet {

using namespace std::chrono_literals;

namespace {

std::chrono::milliseconds leftUntil(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
}

// Waits up to `left` for `events` on `fd`; false only once the owner stops
// every transfer (a time-out is for the caller's deadline to judge).
bool waitFor(int fd, short events, std::chrono::milliseconds left, int stopFd) {
  pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
  const int timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60000));
  if (::poll(fds, 2, timeout) < 0) return errno == EINTR;
  return fds[1].revents == 0;
}

void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool writeAll(int fd, const std::string& bytes, std::chrono::steady_clock::time_point deadline, int stopFd) {
  // Non-blocking, so a reader that never reads cannot hold the thread past
  // the deadline.
  setNonBlocking(fd);
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN) return false;
    const auto left = leftUntil(deadline);
    if (left <= 0ms || !waitFor(fd, POLLOUT, left, stopFd)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> readToEndAndClose(
    int fd, std::chrono::steady_clock::time_point deadline, size_t cap,
    const std::function<bool(int fd, std::chrono::milliseconds left)>& waitForMore) {
  setNonBlocking(fd);
  std::string bytes;
  bool finished = false;
  // The deadline holds while data keeps coming, too: a writer that never
  // stops is a failed read.
  while (std::chrono::steady_clock::now() < deadline) {
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      if (static_cast<size_t>(n) > cap - bytes.size()) break;
      bytes.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) {
      finished = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) break;
    const auto left = leftUntil(deadline);
    if (left <= 0ms || !waitForMore(fd, std::min(left, std::chrono::milliseconds(50)))) break;
  }
  ::close(fd);
  if (!finished) return std::nullopt;
  return bytes;
}

struct ClipboardPipes::Worker {
  std::atomic<bool> finished{false};
  std::thread thread;
};

ClipboardPipes::ClipboardPipes() : stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ClipboardPipes::~ClipboardPipes() {
  if (stopFd_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
  }
  std::list<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker->thread.join();
  if (stopFd_ >= 0) ::close(stopFd_);
}

void ClipboardPipes::launch(std::function<void(int stopFd)> body) {
  std::lock_guard lock(mutex_);
  workers_.remove_if([](const std::unique_ptr<Worker>& worker) {
    if (!worker->finished.load()) return false;
    worker->thread.join();
    return true;
  });
  auto worker = std::make_unique<Worker>();
  Worker* self = worker.get();
  worker->thread = std::thread([body = std::move(body), stopFd = stopFd_, self] {
    // A reader that closes early must not end the process: the write gets
    // EPIPE, and the signal dies with this thread.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    body(stopFd);
    self->finished.store(true);
  });
  workers_.push_back(std::move(worker));
}

size_t ClipboardPipes::running() const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(
      std::count_if(workers_.begin(), workers_.end(), [](const auto& worker) { return !worker->finished.load(); }));
}

void ClipboardPipes::write(int fd, std::string bytes, std::chrono::milliseconds limit,
                           std::function<void(bool)> done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  launch([fd, bytes = std::move(bytes), deadline, done = std::move(done)](int stopFd) {
    const bool ok = writeAll(fd, bytes, deadline, stopFd);
    ::close(fd);
    if (done) done(ok);
  });
}

Task<std::optional<std::string>> ClipboardPipes::read(int fd, std::chrono::milliseconds limit, size_t cap) {
  Completion<std::optional<std::string>> result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  launch([fd, deadline, cap, result](int stopFd) {
    result.resolve(readToEndAndClose(fd, deadline, cap, [stopFd](int readable, std::chrono::milliseconds left) {
      return waitFor(readable, POLLIN, left, stopFd);
    }));
  });
  auto bytes = co_await result;
  co_return bytes;
}

}  // namespace voxlet
