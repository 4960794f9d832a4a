#include "platform/thread_cpu_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

namespace voxlet {
namespace {

// On a thread of its own, which does nothing but spin between the readings.
TEST(ThreadSchedule, ReadsTheTimeOnACoreAndTheWaitForOne) {
  std::thread([] {
    ThreadSchedule schedule;
    const auto before = schedule.read();
    ASSERT_TRUE(before.waitingMs.has_value());  // Linux keeps the figure
    volatile uint64_t spin = 0;
    while (threadCpuMs() < before.onCoreMs + 3) spin = spin + 1;
    const auto after = schedule.read();
    EXPECT_GE(after.onCoreMs, before.onCoreMs + 2);
    EXPECT_GE(*after.waitingMs, *before.waitingMs);
  }).join();
}

}  // namespace
}  // namespace voxlet
