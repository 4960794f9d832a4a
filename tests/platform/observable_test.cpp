#include <gtest/gtest.h>

#include "platform/observable.h"

namespace voxlet {
namespace {

TEST(SignalTest, SubscriptionLifetimeControlsDelivery) {
  Signal<int> signal;
  std::vector<int> got;
  {
    auto sub = signal.connect([&](int v) { got.push_back(v); });
    signal.notify(1);
    EXPECT_EQ(signal.slotCount(), 1u);
  }
  signal.notify(2);
  EXPECT_EQ(got, std::vector<int>{1});
  EXPECT_EQ(signal.slotCount(), 0u);
}

TEST(SignalTest, SlotDisconnectedDuringEmissionIsNotCalledAfterwards) {
  Signal<> signal;
  int second = 0;
  Subscription b;
  auto a = signal.connect([&] { b.reset(); });
  b = signal.connect([&] { ++second; });
  signal.notify();
  EXPECT_EQ(second, 0);
}

TEST(SignalTest, SubscriptionOutlivingItsSignalIsHarmless) {
  Subscription sub;
  {
    Signal<int> signal;
    sub = signal.connect([](int) {});
  }
  sub.reset();
  EXPECT_FALSE(sub.active());
}

TEST(PublishedTest, EveryAssignmentPublishesAndDistinctDropsRepeats) {
  Published<std::string> state("idle");
  std::vector<std::string> all, distinct;
  auto s1 = state.subscribe([&](const std::string& v) { all.push_back(v); });
  auto s2 = state.subscribeDistinct([&](const std::string& v) { distinct.push_back(v); });
  for (const char* v : {"idle", "recording", "recording", "idle"}) state = v;
  EXPECT_EQ(all, (std::vector<std::string>{"idle", "recording", "recording", "idle"}));
  EXPECT_EQ(distinct, (std::vector<std::string>{"recording", "idle"}));
  EXPECT_EQ(state.get(), "idle");
}

}  // namespace
}  // namespace voxlet
