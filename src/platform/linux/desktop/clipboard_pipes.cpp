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
#include <system_error>
#include <vector>

namespace voxlet {

using namespace std::chrono_literals;

namespace {

std::chrono::milliseconds leftUntil(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
}

int pollTimeout(std::chrono::milliseconds left) {
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60000));
}

// Waits up to `left` for `events` on `fd`; false only once the owner stops
// every transfer (a time-out is for the caller's deadline to judge).
bool waitFor(int fd, short events, std::chrono::milliseconds left, int stopFd) {
  pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
  if (::poll(fds, 2, pollTimeout(left)) < 0) return errno == EINTR;
  return fds[1].revents == 0;
}

void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A reader that closes early must not end the process: the write gets EPIPE,
// and the signal dies with the calling thread.
void blockPipeSignal() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

void signal(int eventFd) {
  const uint64_t one = 1;
  (void)!::write(eventFd, &one, sizeof one);
}

}  // namespace

std::optional<std::string> readToEndAndClose(
    int fd, ClipboardReadBudget& budget,
    const std::function<bool(int fd, std::chrono::milliseconds left)>& waitForMore) {
  setNonBlocking(fd);
  std::string bytes;
  bool finished = false;
  // The deadline holds while data keeps coming, too: a writer that never
  // stops is a failed read.
  while (std::chrono::steady_clock::now() < budget.deadline) {
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      if (static_cast<size_t>(n) > budget.bytesLeft) {
        budget.bytesLeft = 0;
        break;
      }
      budget.bytesLeft -= static_cast<size_t>(n);
      bytes.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) {
      finished = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) break;
    const auto left = leftUntil(budget.deadline);
    if (left <= 0ms || !waitForMore(fd, std::min(left, std::chrono::milliseconds(50)))) break;
  }
  ::close(fd);
  if (!finished) return std::nullopt;
  return bytes;
}

struct ClipboardPipes::Write {
  int fd = -1;
  PasteboardBytes bytes;
  size_t piece = 0;    // the piece being written
  size_t written = 0;  // of that piece
  std::chrono::steady_clock::time_point deadline;
  std::function<void(bool)> done;

  void finish(bool ok) {
    ::close(fd);
    if (done) done(ok);
  }
};

struct ClipboardPipes::Worker {
  std::atomic<bool> finished{false};
  std::thread thread;
};

ClipboardPipes::ClipboardPipes()
    : stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (stopFd_ < 0 || wakeFd_ < 0) return;
  try {
    writer_ = std::thread([this] { serveWrites(); });
  } catch (const std::system_error&) {
    // Without the thread every write is refused.
  }
}

ClipboardPipes::~ClipboardPipes() {
  if (stopFd_ >= 0) signal(stopFd_);
  if (writer_.joinable()) writer_.join();
  std::list<std::unique_ptr<Worker>> workers;
  std::deque<std::unique_ptr<Write>> queued;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
    queued.swap(queued_);
  }
  for (auto& write : queued) write->finish(false);
  for (auto& worker : workers) worker->thread.join();
  if (stopFd_ >= 0) ::close(stopFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void ClipboardPipes::serveWrites() {
  blockPipeSignal();
  std::vector<std::unique_ptr<Write>> active;
  std::vector<pollfd> fds;
  while (true) {
    {
      std::lock_guard lock(mutex_);
      while (!queued_.empty()) {
        active.push_back(std::move(queued_.front()));
        queued_.pop_front();
      }
    }
    // Write what each reader takes now; the ones done, failed or late end.
    const auto now = std::chrono::steady_clock::now();
    size_t ended = 0;
    for (auto& write : active) {
      bool failed = now >= write->deadline;
      const auto& pieces = write->bytes.pieces();
      while (!failed && write->piece < pieces.size()) {
        const std::string& piece = *pieces[write->piece];
        if (write->written == piece.size()) {
          ++write->piece;
          write->written = 0;
          continue;
        }
        const ssize_t n = ::write(write->fd, piece.data() + write->written, piece.size() - write->written);
        if (n > 0) {
          write->written += static_cast<size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        failed = n == 0 || errno != EAGAIN;
        break;
      }
      if (failed || write->piece == pieces.size()) {
        write->finish(!failed);
        write.reset();
        ++ended;
      }
    }
    std::erase(active, nullptr);
    if (ended > 0) {
      std::lock_guard lock(mutex_);
      writes_ -= ended;
    }
    fds.assign({{stopFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}});
    auto next = std::chrono::steady_clock::time_point::max();
    for (const auto& write : active) {
      fds.push_back({write->fd, POLLOUT, 0});
      next = std::min(next, write->deadline);
    }
    const int timeout = active.empty() ? -1 : pollTimeout(leftUntil(next));
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;
    if (fds[1].revents != 0) {
      uint64_t count;
      (void)!::read(wakeFd_, &count, sizeof count);
    }
  }
  for (auto& write : active) write->finish(false);
  std::lock_guard lock(mutex_);
  writes_ -= active.size();
}

void ClipboardPipes::write(int fd, PasteboardBytes bytes, std::chrono::milliseconds limit,
                           std::function<void(bool)> done) {
  auto write = std::make_unique<Write>();
  write->fd = fd;
  write->bytes = std::move(bytes);
  write->deadline = std::chrono::steady_clock::now() + limit;
  write->done = std::move(done);
  // Non-blocking, so a reader that never reads cannot hold the other writes.
  setNonBlocking(fd);
  {
    std::lock_guard lock(mutex_);
    if (writer_.joinable() && writes_ < kMaxWrites) {
      ++writes_;
      queued_.push_back(std::move(write));
    }
  }
  if (write) {
    write->finish(false);
    return;
  }
  signal(wakeFd_);
}

void ClipboardPipes::launch(std::function<void(int stopFd)> body, std::function<void()> failed) {
  std::unique_lock lock(mutex_);
  workers_.remove_if([](const std::unique_ptr<Worker>& worker) {
    if (!worker->finished.load()) return false;
    worker->thread.join();
    return true;
  });
  auto worker = std::make_unique<Worker>();
  Worker* self = worker.get();
  try {
    worker->thread = std::thread([body = std::move(body), stopFd = stopFd_, self] {
      blockPipeSignal();
      body(stopFd);
      self->finished.store(true);
    });
  } catch (const std::system_error&) {
    lock.unlock();
    failed();
    return;
  }
  workers_.push_back(std::move(worker));
}

size_t ClipboardPipes::running() const {
  std::lock_guard lock(mutex_);
  return writes_ + static_cast<size_t>(std::count_if(workers_.begin(), workers_.end(),
                                                     [](const auto& worker) { return !worker->finished.load(); }));
}

Task<std::optional<std::string>> ClipboardPipes::read(int fd, ClipboardReadBudget& budget) {
  struct Outcome {
    std::optional<std::string> bytes;
    ClipboardReadBudget left;
  };
  Completion<Outcome> result;
  launch(
      [fd, start = budget, result](int stopFd) {
        ClipboardReadBudget left = start;
        auto bytes = readToEndAndClose(fd, left, [stopFd](int readable, std::chrono::milliseconds wait) {
          return waitFor(readable, POLLIN, wait, stopFd);
        });
        result.resolve({std::move(bytes), left});
      },
      [fd, start = budget, result] {
        ::close(fd);
        result.resolve({std::nullopt, start});
      });
  Outcome outcome = co_await result;
  budget.bytesLeft = outcome.left.bytesLeft;
  co_return std::move(outcome.bytes);
}

}  // namespace voxlet
