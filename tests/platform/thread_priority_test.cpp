// Compute threads yield to the GUI thread: a compute queue's thread and the
// threads it starts run under SCHED_BATCH at the compute nice value, and the
// thread that made the queue keeps its own class.

#include "platform/thread_priority.h"

#include <sys/resource.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/async/serial_queue.h"
#include "support/thread_scheduling.h"

namespace voxlet {
namespace {

// The scheduling of the queue's thread and of a thread started from it.
std::pair<testing::ThreadScheduling, testing::ThreadScheduling> schedulingOn(SerialQueue& queue) {
  std::promise<std::pair<testing::ThreadScheduling, testing::ThreadScheduling>> seen;
  queue.post([&] {
    testing::ThreadScheduling started;
    std::thread([&] { started = testing::thisThread(); }).join();
    seen.set_value({testing::thisThread(), started});
  });
  return seen.get_future().get();
}

TEST(ThreadPriority, ComputeQueuesAndTheirThreadsYieldWhileTheirMakerKeepsItsClass) {
  const auto before = testing::thisThread();
  ASSERT_EQ(before.policy, SCHED_OTHER);
  ASSERT_LT(before.nice, kComputeThreadNice);
  struct Case {
    bool compute;
    int nice;
    int policy;
  };
  for (const Case& c : {Case{true, kComputeThreadNice, SCHED_BATCH}, Case{false, before.nice, SCHED_OTHER}}) {
    SerialQueue queue("test.priority");
    if (c.compute) lowerToComputePriority(queue);
    const auto [own, started] = schedulingOn(queue);
    for (const auto& thread : {own, started}) {
      EXPECT_EQ(thread.nice, c.nice) << thread.name;
      EXPECT_EQ(thread.policy, c.policy) << thread.name;
    }
  }
  const auto after = testing::thisThread();
  EXPECT_EQ(after.nice, before.nice);
  EXPECT_EQ(after.policy, SCHED_OTHER);
}

TEST(ThreadPriority, LoweringAgainChangesNothingAndNeverRaisesANicerThread) {
  std::thread([] {
    ASSERT_TRUE(lowerCurrentThreadToComputePriority());
    ASSERT_TRUE(lowerCurrentThreadToComputePriority());
    EXPECT_EQ(currentThreadNice(), kComputeThreadNice);
    EXPECT_TRUE(currentThreadIsBatch());
  }).join();
  std::thread([] {
    ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(testing::thisThread().tid), 15), 0);
    EXPECT_TRUE(lowerCurrentThreadToComputePriority());
    EXPECT_EQ(currentThreadNice(), 15);
    EXPECT_EQ(testing::thisThread().nice, 15);
  }).join();
}

}  // namespace
}  // namespace voxlet
