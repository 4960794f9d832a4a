#pragma once
// A labelled serial queue: work runs one item at a time in posting order.
// In production it owns a thread; a test can build it on another executor
// (the virtual-time loop), so the queue's work runs deterministically there.
// Destruction finishes the work already posted, then joins. An exception that
// escapes a job is logged at ERROR and the queue carries on.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/async/executor.h"

namespace voxlet {

class SerialQueue final : public Executor {
 public:
  explicit SerialQueue(std::string label);
  SerialQueue(std::string label, Executor& runOn);
  ~SerialQueue() override;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  void post(std::function<void()> work) override;
  bool runsTasksOnCurrentThread() const override;

  // Blocks the caller until everything posted so far has run. Only for a
  // thread-backed queue; never call it from the queue itself.
  void waitUntilIdle();

 private:
  struct Shared;
  void threadMain();

  std::string label_;
  Executor* target_ = nullptr;  // borrowed executor, or null for own thread
  std::shared_ptr<Shared> shared_;
  std::thread thread_;  // declared last: it uses everything above
};

}  // namespace voxlet
