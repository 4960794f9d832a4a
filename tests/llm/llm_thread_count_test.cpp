// The language model's thread rule and its hand-set override.

#include "llm/llm_thread_count.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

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
