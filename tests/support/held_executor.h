#pragma once
// Executors that show where work ran.
//   HeldExecutor    only collects the work posted to it; the test runs it when
//                   it chooses (runAll), on the test's thread: shows that work
//                   was handed off instead of done on the spot.
//   MarkedExecutor  runs its work on another executor (the virtual-time loop),
//                   and answers runsTasksOnCurrentThread() only inside it: a
//                   stand-in for a worker queue in tests that drive time.

#include <functional>
#include <vector>

#include "platform/async/executor.h"

namespace voxlet::testing {

class HeldExecutor final : public Executor {
 public:
  void post(std::function<void()> work) override { held.push_back(std::move(work)); }
  bool runsTasksOnCurrentThread() const override { return running_; }

  // Runs what is held, including work posted meanwhile; answers how many ran.
  size_t runAll() {
    size_t ran = 0;
    while (!held.empty()) {
      auto work = std::move(held);
      held.clear();
      for (auto& w : work) {
        running_ = true;
        w();
        running_ = false;
        ++ran;
      }
    }
    return ran;
  }

  std::vector<std::function<void()>> held;

 private:
  bool running_ = false;
};

class MarkedExecutor final : public Executor {
 public:
  explicit MarkedExecutor(Executor& runOn) : target_(runOn) {}
  void post(std::function<void()> work) override {
    target_.post([this, work = std::move(work)] {
      ++depth_;
      work();
      --depth_;
    });
  }
  bool runsTasksOnCurrentThread() const override { return depth_ > 0; }

 private:
  Executor& target_;
  int depth_ = 0;
};

}  // namespace voxlet::testing
