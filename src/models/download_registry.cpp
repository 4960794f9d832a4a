#include "models/download_registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace voxlet {

namespace fs = std::filesystem;

DownloadLock::DownloadLock(DownloadLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

DownloadLock& DownloadLock::operator=(DownloadLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

fs::path DownloadLock::lockFile(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".lock");
}

Result<std::optional<DownloadLock>> DownloadLock::tryAcquire(const fs::path& target) {
  const fs::path path = lockFile(target);
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Error("Cannot lock the download of " + target.filename().string() + ": " + std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int cause = errno;
      ::close(fd);
      if (cause == EWOULDBLOCK) return std::optional<DownloadLock>();
      return Error("Cannot lock the download of " + target.filename().string() + ": " + std::strerror(cause));
    }
    // The holder before us may have removed the file between our open and
    // our lock: a lock on a file no longer under the name guards nothing.
    struct stat opened {}, named {};
    if (::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
        opened.st_ino == named.st_ino) {
      DownloadLock lock;
      lock.fd_ = fd;
      lock.path_ = path;
      return std::optional<DownloadLock>(std::move(lock));
    }
    ::close(fd);
  }
}

void DownloadLock::release() {
  if (fd_ < 0) return;
  // Removed while still held, so no one else can be holding this file.
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

bool underDownloadLock(const fs::path& target, const std::function<void()>& work) {
  auto taken = DownloadLock::tryAcquire(target);
  if (!taken.ok() || !taken->has_value()) return false;
  work();
  return true;
}

Task<Result<DownloadLockWait>> waitForDownloadLock(MainExecutor& main, fs::path target,
                                                   std::function<bool()> stillWanted,
                                                   std::function<void()> whileWaiting, LogCategory category,
                                                   std::string prefix) {
  DownloadLockWait wait;
  for (;;) {
    auto taken = DownloadLock::tryAcquire(target);
    if (!taken.ok()) co_return std::move(taken).error();
    if (taken->has_value()) {
      wait.lock = std::move(**taken);
      co_return std::move(wait);
    }
    if (!wait.waitedForAnother)
      log(LogLevel::INFO, category,
          prefix + kAnotherVoxletDownloadsText + " (" + target.filename().string() + "); waiting for it");
    wait.waitedForAnother = true;
    if (whileWaiting) whileWaiting();
    co_await sleepFor(main, std::chrono::seconds(1));
    if (stillWanted && !stillWanted()) co_return std::move(wait);
  }
}

DownloadRegistry& DownloadRegistry::shared() {
  static DownloadRegistry registry;
  return registry;
}

Task<Status> DownloadRegistry::Run::wait() {
  Completion<Status> completion;
  {
    std::lock_guard lock(mutex_);
    if (ended_) co_return result_;
    waiters_.push_back(completion);
  }
  { auto awaited = co_await completion; co_return awaited; }
}

std::shared_ptr<DownloadRegistry::Run> DownloadRegistry::find(const std::filesystem::path& key) {
  std::lock_guard lock(mutex_);
  auto it = runs_.find(key.lexically_normal());
  return it == runs_.end() ? nullptr : it->second;
}

std::shared_ptr<DownloadRegistry::Run> DownloadRegistry::begin(const std::filesystem::path& key) {
  std::lock_guard lock(mutex_);
  auto& slot = runs_[key.lexically_normal()];
  if (slot) return nullptr;
  slot = std::make_shared<Run>();
  return slot;
}

void DownloadRegistry::end(const std::filesystem::path& key, const Status& result) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mutex_);
    auto it = runs_.find(key.lexically_normal());
    if (it == runs_.end()) return;
    run = std::move(it->second);
    runs_.erase(it);
  }
  std::vector<Completion<Status>> waiters;
  {
    std::lock_guard lock(run->mutex_);
    run->ended_ = true;
    run->result_ = result;
    waiters = std::move(run->waiters_);
  }
  for (auto& waiter : waiters) waiter.resolve(result);
}

}  // namespace voxlet
