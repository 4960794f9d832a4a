#include "platform/async/serial_queue.h"

#include <pthread.h>

#include <exception>

#include "platform/log.h"

namespace voxlet {

namespace {
// A job that throws must not take the process down: the error is logged and
// the queue goes on with the next job. Callers that wait for an answer
// deliver their own failure (see runOn and the Task promise).
void runGuarded(const std::string& label, const std::function<void()>& work) noexcept {
  try {
    work();
  } catch (const std::exception& error) {
    log(LogLevel::ERROR, LogCategory::App, "A job on " + label + " failed: " + error.what());
  } catch (...) {
    log(LogLevel::ERROR, LogCategory::App, "A job on " + label + " failed with an unknown error");
  }
}
}  // namespace

namespace detail {
void logEscapedException() noexcept {
  try {
    throw;
  } catch (const std::exception& error) {
    log(LogLevel::ERROR, LogCategory::App, std::string("A detached task failed: ") + error.what());
  } catch (...) {
    log(LogLevel::ERROR, LogCategory::App, "A detached task failed with an unknown error");
  }
}
}  // namespace detail

struct SerialQueue::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<std::function<void()>> work;
  bool stopping = false;
  bool running = false;
  bool alive = true;  // borrowed mode: false once the queue is gone
  SerialQueue* owner = nullptr;
};

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), shared_(std::make_shared<Shared>()) {
  shared_->owner = this;
  thread_ = std::thread([this] { threadMain(); });
}

SerialQueue::SerialQueue(std::string label, Executor& runOn)
    : label_(std::move(label)), target_(&runOn), shared_(std::make_shared<Shared>()) {
  shared_->owner = this;
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    shared_->alive = false;
  }
  shared_->wake.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SerialQueue::post(std::function<void()> work) {
  if (target_) {
    // The borrowed executor is serial itself; the marker makes this queue
    // "current" while its work runs there.
    std::weak_ptr<Shared> weak = shared_;
    target_->post([weak, label = label_, work = std::move(work)] {
      auto shared = weak.lock();
      if (!shared) return;
      {
        std::lock_guard lock(shared->mutex);
        if (!shared->alive) return;
      }
      ScopedCurrent scope(shared->owner);
      runGuarded(label, work);
    });
    return;
  }
  {
    std::lock_guard lock(shared_->mutex);
    shared_->work.push_back(std::move(work));
  }
  shared_->wake.notify_one();
}

bool SerialQueue::runsTasksOnCurrentThread() const { return Executor::current() == this; }

void SerialQueue::waitUntilIdle() {
  std::unique_lock lock(shared_->mutex);
  shared_->idle.wait(lock, [&] { return shared_->work.empty() && !shared_->running; });
}

void SerialQueue::threadMain() {
  pthread_setname_np(pthread_self(), label_.substr(0, 15).c_str());
  ScopedCurrent scope(this);
  std::unique_lock lock(shared_->mutex);
  for (;;) {
    shared_->wake.wait(lock, [&] { return shared_->stopping || !shared_->work.empty(); });
    if (shared_->work.empty()) {
      if (shared_->stopping) break;
      continue;
    }
    auto item = std::move(shared_->work.front());
    shared_->work.pop_front();
    shared_->running = true;
    lock.unlock();
    runGuarded(label_, item);
    item = nullptr;  // destroy captures outside the lock, on this thread
    lock.lock();
    shared_->running = false;
    if (shared_->work.empty()) shared_->idle.notify_all();
  }
  shared_->idle.notify_all();
}

}  // namespace voxlet
