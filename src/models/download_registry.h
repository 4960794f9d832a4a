#pragma once
// One registry per process of the downloads that are running, keyed by the
// file they produce. Two downloader instances (the bootstrap's and the main
// window's) asking for the same model therefore never write the same chunk
// files at once: the second one waits for the first run and shares its result.
// Thread-safe; waiters resume on the executor they awaited from.
//
// Across processes (two sessions of one user on one home) a DownloadLock
// beside the model does the same: a run holds it while it writes the model's
// chunk, staged and converted files; a second Voxlet waits for it, following
// the first one's progress from the files, and takes over when it frees.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/async/executor.h"
#include "platform/async/task.h"
#include "platform/log.h"
#include "platform/result.h"

namespace voxlet {

// An exclusive flock() on ".<model file>.lock" beside the model. The kernel
// drops it when its holder dies (a kill, a crash), so nothing stale ever
// blocks a download. Locks are per open file description: two holders in one
// process conflict as two processes do. The holder removes the file when it
// lets go; a lock taken on a file that was meanwhile removed or replaced is
// let go and taken again. Move-only; any thread.
class DownloadLock {
 public:
  DownloadLock() = default;
  ~DownloadLock() { release(); }
  DownloadLock(DownloadLock&& other) noexcept;
  DownloadLock& operator=(DownloadLock&& other) noexcept;
  DownloadLock(const DownloadLock&) = delete;
  DownloadLock& operator=(const DownloadLock&) = delete;

  static std::filesystem::path lockFile(const std::filesystem::path& target);
  // The lock of `target`'s download, none while another holder has it; an
  // error when the lock file cannot be made (the folder must exist).
  static Result<std::optional<DownloadLock>> tryAcquire(const std::filesystem::path& target);

  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

// Runs `work` only while holding the lock of `target`'s download, so what
// another Voxlet is writing is never deleted under it. False when another
// holder had the lock (or it could not be taken) and nothing ran.
bool underDownloadLock(const std::filesystem::path& target, const std::function<void()>& work);

// "Another Voxlet is downloading this model": said while this process waits.
inline constexpr const char* kAnotherVoxletDownloadsText = "Another Voxlet is downloading this model";

struct DownloadLockWait {
  DownloadLock lock;          // not held when the wait was given up
  bool waitedForAnother = false;
};

// Takes the lock of `target`'s download on `main`: at once when it is free,
// else tries again every second, calling `whileWaiting` after each try that
// found it taken (to follow the other's progress), for as long as
// `stillWanted` holds. Logs once, at INFO in `category`, that another Voxlet
// downloads the model.
Task<Result<DownloadLockWait>> waitForDownloadLock(MainExecutor& main, std::filesystem::path target,
                                                   std::function<bool()> stillWanted,
                                                   std::function<void()> whileWaiting, LogCategory category,
                                                   std::string prefix);

class DownloadRegistry {
 public:
  class Run {
   public:
    // Resumes with the run's result once it has ended.
    Task<Status> wait();

   private:
    friend class DownloadRegistry;
    std::mutex mutex_;
    bool ended_ = false;
    Status result_;
    std::vector<Completion<Status>> waiters_;
  };

  static DownloadRegistry& shared();

  // The running download of `key`, or null.
  std::shared_ptr<Run> find(const std::filesystem::path& key);
  // Registers a run of `key`; null when one is already running.
  std::shared_ptr<Run> begin(const std::filesystem::path& key);
  // Ends the run of `key` and resumes its waiters with `result`.
  void end(const std::filesystem::path& key, const Status& result);

 private:
  std::mutex mutex_;
  std::map<std::filesystem::path, std::shared_ptr<Run>> runs_;
};

}  // namespace voxlet
