// The GUI thread's short slice reaches every thread it starts, except the
// compute queues, which go back to the system's slice, and so do the threads
// they start (as ggml's workers are).

#include "platform/thread_priority.h"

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

TEST(ThreadPriority, ComputeQueuesAndTheirThreadsLeaveTheShortSliceToTheGuiThread) {
  std::thread([] {
    const int nice = testing::thisThread().nice;
    testing::InteractiveSliceScope gui;
    if (!gui.active()) GTEST_SKIP() << "this kernel has no custom slices";
    ASSERT_TRUE(gui.systemSlice());
    ASSERT_NE(*gui.systemSlice(), std::chrono::nanoseconds(kInteractiveSlice));
    struct Case {
      bool compute;
      std::chrono::nanoseconds slice;
    };
    for (const Case& c : {Case{true, *gui.systemSlice()}, Case{false, kInteractiveSlice}}) {
      SerialQueue queue(c.compute ? "test.compute" : "test.plain");
      if (c.compute) useComputeSlice(queue);
      const auto [own, started] = schedulingOn(queue);
      for (const auto& thread : {own, started}) {
        EXPECT_EQ(thread.slice, c.slice) << queue.label() << " " << thread.tid;
        EXPECT_EQ(thread.nice, nice) << "the weight stays: the networks lose no share";
      }
    }
    EXPECT_EQ(threadSlice(), std::chrono::nanoseconds(kInteractiveSlice));
    EXPECT_EQ(testing::thisThread().nice, nice);
  }).join();
}

}  // namespace
}  // namespace voxlet
