// The decode pool runs every chunk of every job exactly once (or, for steps
// whose chunks may be redone, commits it exactly once) and returns only when
// all of them are done, however its workers are scheduled.

#include "llm/decode_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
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

// Steps as a decoded token's are: each reads what the step before wrote, on
// whichever thread prepares it, and chunks compute into their thread's own
// storage, which commit puts in place.
TEST_P(DecodePoolTest, StepsRunInOrderAndEachChunkIsCommittedOnce) {
  DecodePool pool(GetParam());
  // From none through fewer chunks than threads to more than may be redone.
  const int64_t sizes[] = {3, 0, 1, 8, 37, DecodePool::kMaxRedoneChunks + 5, 2, 64};
  const int steps = static_cast<int>(std::size(sizes));
  const int64_t most = DecodePool::kMaxRedoneChunks + 5;
  std::vector<std::vector<int64_t>> out(static_cast<size_t>(steps), std::vector<int64_t>(static_cast<size_t>(most), -1));
  std::vector<std::vector<std::atomic<int>>> commits(static_cast<size_t>(steps));
  for (auto& step : commits) step = std::vector<std::atomic<int>>(static_cast<size_t>(most));
  std::vector<int64_t> seen(static_cast<size_t>(steps), 0);
  thread_local int64_t computed = 0;
  // A late task of a run may still be running when the next starts: what it
  // reads, its closure included, outlives the run.
  std::atomic<int> current{0};
  const DecodePool::Task task = [&](int step, int64_t c) {
    computed = current.load(std::memory_order_relaxed) * 100000 + step * 1000 + c;
  };
  for (int round = 1; round <= 30; ++round) {
    current.store(round, std::memory_order_relaxed);
    for (auto& step : commits)
      for (auto& count : step) count.store(0);
    pool.runSteps(
        steps,
        [&](int step) {
          // Everything the step before committed is in place.
          int64_t sum = 0;
          if (step > 0)
            for (int64_t c = 0; c < sizes[step - 1]; ++c) sum += out[static_cast<size_t>(step) - 1][static_cast<size_t>(c)];
          seen[static_cast<size_t>(step)] = sum;
          return sizes[step];
        },
        task,
        [&](int step, int64_t c) {
          commits[static_cast<size_t>(step)][static_cast<size_t>(c)].fetch_add(1);
          out[static_cast<size_t>(step)][static_cast<size_t>(c)] = computed;
        });
    for (int step = 0; step < steps; ++step) {
      int64_t expected = 0;
      for (int64_t c = 0; c < most; ++c) {
        const bool inStep = c < sizes[step];
        ASSERT_EQ(commits[static_cast<size_t>(step)][static_cast<size_t>(c)].load(), inStep ? 1 : 0)
            << "round " << round << ", step " << step << ", chunk " << c;
        if (inStep) {
          ASSERT_EQ(out[static_cast<size_t>(step)][static_cast<size_t>(c)], round * 100000 + step * 1000 + c);
          expected += out[static_cast<size_t>(step)][static_cast<size_t>(c)];
        }
      }
      if (step + 1 < steps) {
        ASSERT_EQ(seen[static_cast<size_t>(step) + 1], expected) << "round " << round;
      }
    }
  }
}

// Holds the first worker to take a chunk in the middle of it, as the system
// does to a thread on a busy machine, until let go; the caller's own chunk
// waits until a worker is held, so that one is.
struct HeldWorker {
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> held{false}, release{false};
  std::atomic<int> chunk{-1};
  // Called first in a task: true on the held thread, once let go.
  bool hold(int64_t c) {
    if (std::this_thread::get_id() == caller) {
      held.wait(false);
      return false;
    }
    if (held.exchange(true)) return false;
    chunk = static_cast<int>(c);
    held.notify_all();
    release.wait(false);
    return true;
  }
  void letGo() {
    release = true;
    release.notify_all();
  }
};

// A worker held back in the middle of a chunk holds up no one: another does the chunk again,
// the run finishes, and the late result is never committed.
TEST_P(DecodePoolTest, AChunkWhoseThreadIsHeldBackIsDoneByAnother) {
  if (GetParam() < 2) GTEST_SKIP() << "no worker to hold back";
  DecodePool pool(GetParam());
  HeldWorker worker;
  thread_local int64_t computed = 0;
  std::vector<int64_t> out(32, -1);
  std::vector<std::atomic<int>> commits(32);
  pool.runSteps(
      1, [](int) { return int64_t{32}; },
      [&](int, int64_t c) {
        computed = worker.hold(c) ? -2 : 1000 + c;  // late: must not be committed
      },
      [&](int, int64_t c) {
        commits[static_cast<size_t>(c)].fetch_add(1);
        out[static_cast<size_t>(c)] = computed;
      });
  ASSERT_GE(worker.chunk.load(), 0);
  worker.letGo();
  for (int64_t c = 0; c < 32; ++c) {
    EXPECT_EQ(commits[static_cast<size_t>(c)].load(), 1) << c;
    EXPECT_EQ(out[static_cast<size_t>(c)], 1000 + c) << c;
  }
  // Later runs wait for the late thread where they must, and go on.
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> ran{0};
    pool.run(9, [&](int64_t) { ran.fetch_add(1); });
    EXPECT_EQ(ran.load(), 9);
  }
}

// A step whose tasks read what may not outlive the run is never redone: a
// worker held back with one of its chunks holds the run until it is let go,
// and its own result is the one committed.
TEST_P(DecodePoolTest, AStepThatMayNotBeRedoneWaitsForAThreadHeldBack) {
  if (GetParam() < 2) GTEST_SKIP() << "no worker to hold back";
  DecodePool pool(GetParam());
  HeldWorker worker;
  std::atomic<int> committed{0};
  thread_local int64_t computed = 0;
  std::vector<int64_t> out(32, -1);
  // Lets the held worker go once every other chunk is in, after giving the
  // others ample time to take its chunk over, as they would in a step that
  // may be redone.
  std::thread releaser([&] {
    while (committed.load() < 31) std::this_thread::yield();
    for (int i = 0; i < 2000; ++i) std::this_thread::yield();
    worker.letGo();
  });
  pool.runSteps(
      1, [](int) { return DecodePool::Step(32, false); },
      [&](int, int64_t c) {
        computed = worker.hold(c) ? 5000 + c : 1000 + c;  // the held thread's own result, or another's
      },
      [&](int, int64_t c) {
        out[static_cast<size_t>(c)] = computed;
        committed.fetch_add(1);
      });
  EXPECT_TRUE(worker.release.load()) << "the run returned before the held chunk was done";
  releaser.join();
  ASSERT_GE(worker.chunk.load(), 0);
  EXPECT_EQ(committed.load(), 32);
  for (int64_t c = 0; c < 32; ++c) EXPECT_EQ(out[static_cast<size_t>(c)], (c == worker.chunk ? 5000 : 1000) + c) << c;
}

// A thread late for a run (its chunk taken over, the run finished) may still
// start that chunk once the next run has begun: it must start it with its
// own run's task, whose data is kept for it, never the next run's. Here the
// runs alternate between two tasks whose steps have different chunk counts,
// on more threads than cores, so that threads are held back by the system.
TEST(DecodePoolLateThreads, ALateChunkRunsWithItsOwnRunsTask) {
  const int threads = static_cast<int>(std::max(4u, std::thread::hardware_concurrency()) * 4);
  DecodePool pool(threads);
  std::atomic<int> wrong{0};
  auto tasks = [&](int64_t chunks) {
    return DecodePool::Task([&wrong, chunks](int, int64_t c) {
      if (c >= chunks) wrong.fetch_add(1);
    });
  };
  const DecodePool::Task wide = tasks(DecodePool::kMaxRedoneChunks), narrow = tasks(2);
  const DecodePool::Task commit = [](int, int64_t) {};
  for (int round = 0; round < 2000 && wrong.load() == 0; ++round) {
    const int64_t chunks = round % 2 == 0 ? DecodePool::kMaxRedoneChunks : 2;
    pool.runSteps(
        8, [&](int) { return chunks; }, round % 2 == 0 ? wide : narrow, commit);
  }
  EXPECT_EQ(wrong.load(), 0) << "chunks of one run were started with the next run's task";
}

INSTANTIATE_TEST_SUITE_P(Threads, DecodePoolTest, ::testing::Values(1, 2, 3, 4, 8),
                         [](const auto& info) { return std::to_string(info.param) + "threads"; });

}  // namespace
}  // namespace voxlet
