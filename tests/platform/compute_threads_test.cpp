// The shared thread rule: idle cores counted from what other processes want
// to run now, and the /proc texts that count comes from.

#include "platform/compute_threads.h"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace voxlet {
namespace {

TEST(ComputeThreads, ThreadsTakeTheCoresOthersLeaveIdleBetweenFourAndEight) {
  struct Case {
    unsigned cores;
    double othersRunnable;
    int threads;
  };
  const std::vector<Case> cases = {
      {0, 0, 4},  {1, 0, 1},  {2, 5, 2},   {4, 0, 4},   {8, 0, 8},   {8, 1, 7},
      {8, 2, 6},  {8, 3, 5},  {8, 25, 4},  {12, 0, 8},  {16, 0, 8},  {16, 9, 7},
      {64, 100, 4}, {8, -1, 8}, {8, std::numeric_limits<double>::quiet_NaN(), 8},
  };
  for (const auto& c : cases)
    EXPECT_EQ(computeThreadsFor(c.cores, c.othersRunnable), c.threads) << c.cores << " cores, " << c.othersRunnable;
  const int now = currentComputeThreads();
  EXPECT_GE(now, 1);
  EXPECT_LE(now, 8);
  EXPECT_GE(othersRunnableNow(), 0.0);
}

TEST(ComputeThreads, RunnableTasksAreReadFromProcStat) {
  struct Case {
    std::string text;
    std::optional<int> runnable;
  };
  const std::vector<Case> cases = {
      {"cpu  1 2 3 4\nintr 5 6\nctxt 7\nprocs_running 3\nprocs_blocked 0\n", 3},
      {"procs_running 12", 12},
      {"cpu 1\nxprocs_running 9\nprocs_running 2\n", 2},  // only a whole key counts
      {"cpu 1\nprocs_blocked 0\n", std::nullopt},
      {"procs_running x\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(runnableTasksInProcStat(c.text), c.runnable) << c.text;
}

TEST(ComputeThreads, OnlyTasksInStateRCountAsRunning) {
  struct Case {
    std::string stat;
    bool running;
  };
  const std::vector<Case> cases = {
      {"4242 (voxlet) R 1 4242 4242 0 -1", true},
      {"4243 (voxlet) S 1 4242 4242 0 -1", false},
      {"4244 (ggml worker) D 1 4242", false},
      {"4245 (a) R (b) S 1 4242", false},  // the name holds ") R ": the state follows the last ')'
      {"4246 (a) S (b) R 1 4242", true},
      {"4247 (cut", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(taskStatIsRunning(c.stat), c.running) << c.stat;
}

}  // namespace
}  // namespace voxlet
