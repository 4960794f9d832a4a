#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/async/serial_queue.h"
#include "platform/async/task.h"
#include "platform/async/timer.h"
#include "support/log_capture.h"
#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {

using testing::VirtualTimeExecutor;

TEST(VirtualTimeExecutorTest, TimersFireInTimeThenPostingOrder) {
  VirtualTimeExecutor main;
  std::vector<std::string> order;
  main.postAfter(300ms, [&] { order.push_back("c300"); });
  main.postAfter(100ms, [&] { order.push_back("a100"); });
  main.postAfter(100ms, [&] { order.push_back("b100"); });
  auto cancelled = main.postAfter(200ms, [&] { order.push_back("cancelled"); });
  main.post([&] { order.push_back("posted"); });
  cancelled.cancel();

  main.advance(99ms);
  EXPECT_EQ(order, (std::vector<std::string>{"posted"}));
  main.advance(1ms);
  EXPECT_EQ(order, (std::vector<std::string>{"posted", "a100", "b100"}));
  main.advance(1s);
  EXPECT_EQ(order, (std::vector<std::string>{"posted", "a100", "b100", "c300"}));
  EXPECT_EQ(main.elapsed(), 1100ms);
}

TEST(VirtualTimeExecutorTest, TimerSetInsideATimerSeesTheTimeItFiredAt) {
  VirtualTimeExecutor main;
  std::vector<Duration> fired;
  main.postAfter(100ms, [&] {
    fired.push_back(main.elapsed());
    main.postAfter(50ms, [&] { fired.push_back(main.elapsed()); });
  });
  main.advance(1s);
  EXPECT_EQ(fired, (std::vector<Duration>{100ms, 150ms}));
}

TEST(RepeatingTimerTest, TicksUntilStoppedOrDestroyed) {
  VirtualTimeExecutor main;
  int ticks = 0;
  {
    RepeatingTimer timer(main, 250ms, [&] { ++ticks; });
    timer.start();
    main.advance(1s);
    EXPECT_EQ(ticks, 4);
    timer.stop();
    main.advance(1s);
    EXPECT_EQ(ticks, 4);
    timer.start();
    main.advance(250ms);
    EXPECT_EQ(ticks, 5);
  }
  main.advance(1s);  // destroyed: no tick touches freed memory
  EXPECT_EQ(ticks, 5);
}

Task<int> addOnQueue(SerialQueue& queue, int a, int b, std::vector<bool>* onQueue) {
  int sum = co_await runOn(queue, [&] {
    onQueue->push_back(queue.runsTasksOnCurrentThread());
    return a + b;
  });
  co_return sum;
}

TEST(TaskTest, HopsOntoAThreadQueueAndResumesOnTheAwaitingExecutor) {
  VirtualTimeExecutor main;
  SerialQueue queue("com.voxlet.test");
  std::vector<bool> onQueue;
  bool resumedOnMain = false;
  auto task = [&]() -> Task<int> {
    int v = co_await addOnQueue(queue, 2, 3, &onQueue);
    resumedOnMain = main.runsTasksOnCurrentThread();
    co_return v * 10;
  };
  EXPECT_EQ(testing::runTask(main, task()), 50);
  EXPECT_EQ(onQueue, std::vector<bool>{true});
  EXPECT_TRUE(resumedOnMain);
}

TEST(TaskTest, SleepForWaitsForVirtualTime) {
  VirtualTimeExecutor main;
  bool done = false;
  auto body = [&]() -> Task<void> {
    co_await sleepFor(main, 2s);
    done = true;
  };
  spawn(main, body());
  main.advance(1999ms);
  EXPECT_FALSE(done);
  main.advance(1ms);
  EXPECT_TRUE(done);
}

TEST(TaskTest, ExceptionsPropagateToTheAwaiter) {
  VirtualTimeExecutor main;
  auto failing = []() -> Task<int> {
    throw std::runtime_error("boom");
    co_return 1;
  };
  auto outer = [&]() -> Task<std::string> {
    try {
      co_await failing();
    } catch (const std::runtime_error& e) {
      co_return std::string(e.what());
    }
    co_return std::string("no error");
  };
  EXPECT_EQ(testing::runTask(main, outer()), "boom");
}

TEST(CompletionTest, FirstResolveWinsAndWaiterResumesOnItsExecutor) {
  VirtualTimeExecutor main;
  Completion<int> completion;
  std::optional<int> got;
  bool onMain = false;
  auto body = [&]() -> Task<void> {
    got = co_await completion;
    onMain = main.runsTasksOnCurrentThread();
  };
  spawn(main, body());
  main.runUntilIdle();
  std::thread worker([&] {
    EXPECT_TRUE(completion.resolve(7));
    EXPECT_FALSE(completion.resolve(8));
  });
  worker.join();
  EXPECT_TRUE(main.runUntil([&] { return got.has_value(); }));
  EXPECT_EQ(got, 7);
  EXPECT_TRUE(onMain);
}

TEST(SerialQueueTest, RunsInPostingOrderOnItsOwnThread) {
  SerialQueue queue("voxlet.order");
  std::vector<int> seen;
  std::thread::id worker;
  for (int i = 0; i < 100; ++i)
    queue.post([&, i] {
      seen.push_back(i);
      worker = std::this_thread::get_id();
    });
  queue.waitUntilIdle();
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_FALSE(queue.runsTasksOnCurrentThread());
}

TEST(SerialQueueTest, BorrowedQueueRunsOnTheTestLoopAndDropsWorkAfterDestruction) {
  VirtualTimeExecutor main;
  int runs = 0;
  bool current = false;
  {
    SerialQueue queue("voxlet.history.save", main);
    queue.post([&] {
      ++runs;
      current = queue.runsTasksOnCurrentThread();
    });
    main.runUntilIdle();
    queue.post([&] { ++runs; });
  }
  main.runUntilIdle();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(current);
}

// A job that throws is logged and the queue goes on, whether it owns a thread
// or runs on a borrowed loop; a detached task that throws is logged too.
TEST(SerialQueueTest, AThrowingJobIsLoggedAndTheNextJobStillRuns) {
  testing::LogCapture logs;
  VirtualTimeExecutor main;
  SerialQueue borrowed("voxlet.borrowed", main);
  SerialQueue threaded("voxlet.threaded");
  for (SerialQueue* queue : {&borrowed, &threaded}) {
    SCOPED_TRACE(queue->label());
    bool after = false;
    queue->post([] { throw std::out_of_range("past the end"); });
    queue->post([&] { after = true; });
    if (queue == &threaded) threaded.waitUntilIdle();
    else main.runUntilIdle();
    EXPECT_TRUE(after);
    EXPECT_TRUE(logs.containsAt(LogLevel::ERROR, "A job on " + queue->label() + " failed: past the end"));
  }

  auto failing = []() -> Task<void> {
    throw std::runtime_error("nobody listens");
    co_return;
  };
  spawn(main, failing());
  main.runUntilIdle();
  EXPECT_TRUE(logs.containsAt(LogLevel::ERROR, "A detached task failed: nobody listens"));
}

}  // namespace
}  // namespace voxlet
