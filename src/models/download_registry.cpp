#include "models/download_registry.h"

namespace voxlet {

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
