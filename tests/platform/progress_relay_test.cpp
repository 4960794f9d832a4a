#include "platform/async/progress_relay.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {

using testing::VirtualTimeExecutor;

// Ten updates a millisecond for a second, from another thread: the main
// thread hears of them about ten times (the first at once, then one per
// 100 ms), and adding them up loses nothing.
TEST(ProgressRelayTest, DeliversAtMostOncePerIntervalAndLosesNothing) {
  VirtualTimeExecutor main;
  std::vector<std::pair<Duration, int64_t>> delivered;
  ProgressRelay<int64_t> relay(main, [&](int64_t n) { delivered.emplace_back(main.elapsed(), n); },
                               ProgressRelay<int64_t>::add);
  auto sender = relay.sender();
  for (int ms = 0; ms < 1000; ++ms) {
    std::thread worker([&] {
      for (int i = 0; i < 10; ++i) sender.push(1);
    });
    worker.join();
    main.advance(1ms);
  }
  relay.flush();
  int64_t sum = 0;
  for (const auto& [at, n] : delivered) sum += n;
  EXPECT_EQ(sum, 10'000);
  EXPECT_LE(delivered.size(), 12u);
  EXPECT_GE(delivered.size(), 10u);
  EXPECT_EQ(delivered.front().first, Duration::zero()) << "the first update goes at once";
  for (size_t i = 1; i + 1 < delivered.size(); ++i)
    EXPECT_GE(delivered[i].first - delivered[i - 1].first, ProgressRelay<int64_t>::kDefaultInterval) << i;
}

// The latest value wins; nothing is delivered once the relay is gone, even
// what was already on its way.
TEST(ProgressRelayTest, KeepsTheLatestAndDeliversNothingAfterItIsGone) {
  VirtualTimeExecutor main;
  std::vector<double> delivered;
  {
    ProgressRelay<double> relay(main, [&](double f) { delivered.push_back(f); });
    auto sender = relay.sender();
    sender.push(0.1);
    main.runUntilIdle();
    sender.push(0.2);
    sender.push(0.3);
    main.advance(100ms);
    EXPECT_EQ(delivered, (std::vector<double>{0.1, 0.3}));
    sender.push(0.4);
  }
  main.advance(1s);
  EXPECT_EQ(delivered, (std::vector<double>{0.1, 0.3}));
}

}  // namespace
}  // namespace voxlet
