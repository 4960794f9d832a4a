#pragma once
// One registry per process of the downloads that are running, keyed by the
// file they produce. Two downloader instances (the bootstrap's and the main
// window's) asking for the same model therefore never write the same chunk
// files at once: the second one waits for the first run and shares its result.
// Thread-safe; waiters resume on the executor they awaited from.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/async/task.h"
#include "platform/result.h"

namespace voxlet {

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
