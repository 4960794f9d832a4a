// The decode pool runs every chunk of every job exactly once and returns only
// when all of them are done, however its workers are scheduled.

#include "llm/decode_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

namespace voxlet {
namespace {

class DecodePoolTest : public ::testing::TestWithParam<int> {};

TEST_P(DecodePoolTest, EveryChunkOfEveryJobRunsOnceBeforeRunReturns) {
  DecodePool pool(GetParam());
  EXPECT_EQ(pool.threads(), GetParam());
  // Many short jobs one after another, as a decoded token's products are:
  // a worker still busy with (or late for) one job must not take or count a
  // chunk of the next. Sizes from none through fewer chunks than threads to
  // many more.
  const int64_t sizes[] = {0, 1, 2, 3, 5, 8, 16, 37, 200};
  std::vector<std::atomic<int>> hits(200);
  for (int round = 0; round < 400; ++round) {
    const int64_t chunks = sizes[round % std::size(sizes)];
    for (auto& hit : hits) hit.store(0, std::memory_order_relaxed);
    pool.run(chunks, [&](int64_t c) {
      ASSERT_GE(c, 0);
      ASSERT_LT(c, chunks);
      hits[static_cast<size_t>(c)].fetch_add(1, std::memory_order_relaxed);
    });
    for (int64_t c = 0; c < static_cast<int64_t>(hits.size()); ++c)
      ASSERT_EQ(hits[static_cast<size_t>(c)].load(), c < chunks ? 1 : 0)
          << "round " << round << ", chunk " << c << " of " << chunks;
  }
}

TEST_P(DecodePoolTest, ResultsWrittenByWorkersAreSeenByTheCaller) {
  DecodePool pool(GetParam());
  std::vector<int64_t> out(64);
  for (int64_t round = 1; round <= 200; ++round) {
    pool.run(static_cast<int64_t>(out.size()), [&](int64_t c) { out[static_cast<size_t>(c)] = round * 1000 + c; });
    for (size_t c = 0; c < out.size(); ++c) ASSERT_EQ(out[c], round * 1000 + static_cast<int64_t>(c));
  }
}

TEST_P(DecodePoolTest, PoolsStopWhetherTheirWorkersSpinOrWait) {
  // Destroyed at once, after one job, and after none: every worker is joined.
  for (int jobs = 0; jobs < 3; ++jobs) {
    auto pool = std::make_unique<DecodePool>(GetParam());
    std::atomic<int> ran{0};
    for (int j = 0; j < jobs; ++j) pool->run(9, [&](int64_t) { ran.fetch_add(1); });
    pool.reset();
    EXPECT_EQ(ran.load(), 9 * jobs);
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, DecodePoolTest, ::testing::Values(1, 2, 3, 4, 8),
                         [](const auto& info) { return std::to_string(info.param) + "threads"; });

}  // namespace
}  // namespace voxlet
