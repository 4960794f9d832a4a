// The language model's thread rule and its hand-set override.

#include "llm/llm_thread_count.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <limits>
#include <thread>
#include <vector>

#include "platform/compute_threads.h"
#include "platform/user_defaults.h"

namespace voxlet {
namespace {

TEST(LanguageModelThreadCount, ThreadsTakeTheIdleCoresUpToEight) {
  struct Case {
    unsigned cores;
    double load;
    int threads;
  };
  const std::vector<Case> cases = {
      {0, 0.0, 1},  {1, 0.0, 1},   {2, 5.0, 1},  {4, 0.0, 4},     {8, 0.0, 8},   {8, 0.4, 8},
      {8, 1.6, 6},  {8, 4.0, 4},   {8, 7.4, 1},  {8, 30.0, 1},    {16, 0.0, 8},  {16, 9.0, 7},
      {8, -1.0, 8}, {8, std::numeric_limits<double>::quiet_NaN(), 8}, {8, std::numeric_limits<double>::infinity(), 8},
  };
  for (const auto& c : cases)
    EXPECT_EQ(languageModelThreadsFor(c.cores, c.load), c.threads) << c.cores << " cores, load " << c.load;
  const int now = defaultLanguageModelThreads();
  EXPECT_GE(now, 1);
  EXPECT_LE(now, 8);
  EXPECT_GE(currentLoad(), 0.0);
}

// A process confined to some cores (taskset, a cpuset) counts only those:
// the machine's core count would put two threads on each of them.
TEST(LanguageModelThreadCount, OnlyTheCoresThisProcessMayRunOnCount) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  unsigned confined = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) confined = usableCores();
  }).join();
  EXPECT_EQ(confined, 1u);
  EXPECT_EQ(usableCores(), std::min(std::thread::hardware_concurrency(), static_cast<unsigned>(CPU_COUNT(&all))));
}

TEST(LanguageModelThreadCount, DecodeTakesEveryCoreAndAThreadMoreForEachTaskTooMany) {
  struct Case {
    unsigned cores;
    double load;
    int threads;
  };
  const std::vector<Case> cases = {
      {0, 0.0, 1},   {1, 0.0, 1},  {4, 0.0, 4},  {32, 0.0, 8},  {8, 0.4, 8},  {8, 1.0, 9},
      {4, 8.0, 12},  {4, 2.6, 7},  {4, 20.0, 12}, {8, 30.0, 24}, {1, 5.0, 3},  {32, 20.0, 8}, {32, 27.0, 11},
      {8, -1.0, 8},  {8, std::numeric_limits<double>::quiet_NaN(), 8}, {8, std::numeric_limits<double>::infinity(), 8},
  };
  for (const auto& c : cases)
    EXPECT_EQ(languageModelDecodeThreadsFor(c.cores, c.load), c.threads) << c.cores << " cores, load " << c.load;
  const int now = defaultLanguageModelDecodeThreads();
  EXPECT_GE(now, 1);
  EXPECT_LE(now, 24);
}

TEST(LanguageModelThreadCount, APositiveSettingReplacesTheRuleUpToALimit) {
  UserDefaults defaults;
  EXPECT_EQ(languageModelThreadsSetting(defaults), 0);
  for (const auto& [set, expected] : std::vector<std::pair<int64_t, int>>{{3, 3}, {0, 0}, {-2, 0}, {1000, 64}}) {
    defaults.set(kLanguageModelThreadsKey, set);
    EXPECT_EQ(languageModelThreadsSetting(defaults), expected) << set;
  }
}

}  // namespace
}  // namespace voxlet
