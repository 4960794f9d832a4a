#include "llm/decode_pool.h"

#include <sched.h>

#include <algorithm>
#include <chrono>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace voxlet {
namespace {

void relax() {
#if defined(__x86_64__)
  _mm_pause();
#endif
}

using Clock = std::chrono::steady_clock;

// Pauses between two yields. On an idle core sched_yield returns at once, so
// a waiter costs little more than a pure spin; on a busy one it lets a thread
// that has work run.
constexpr int kPausesPerYield = 32;
// A yield that took longer gave the core to another thread: the core is
// wanted, and a waiter that keeps spinning only delays the threads it waits
// for (or another program) and lowers its own priority.
constexpr auto kYieldThatRanOthers = std::chrono::microseconds(30);
// How long a waiter keeps looking before it sleeps on an idle machine:
// longer than the gaps between the products of one token and between tokens,
// far shorter than a pause in generation.
constexpr auto kSpinBeforeSleep = std::chrono::milliseconds(2);

// Spins until `ready()`; false when the waiter should sleep instead.
template <class Ready>
bool spinUntil(const Ready& ready) {
  const auto start = Clock::now();
  for (int pauses = 1;; ++pauses) {
    if (ready()) return true;
    relax();
    if (pauses % kPausesPerYield == 0) {
      const auto before = Clock::now();
      sched_yield();
      const auto after = Clock::now();
      if (after - before > kYieldThatRanOthers || after - start > kSpinBeforeSleep) return false;
    }
  }
}

// The claim word: generation (24 bits), chunk count (20), next chunk (20).
constexpr uint32_t kGenerationMask = (1u << 24) - 1;
uint64_t claimWord(uint32_t generation, int64_t chunks) {
  return (uint64_t{generation & kGenerationMask} << 40) | (static_cast<uint64_t>(chunks) << 20);
}
uint32_t generationOf(uint64_t word) { return static_cast<uint32_t>(word >> 40); }
int64_t chunksOf(uint64_t word) { return static_cast<int64_t>((word >> 20) & DecodePool::kMaxChunks); }
int64_t nextOf(uint64_t word) { return static_cast<int64_t>(word & DecodePool::kMaxChunks); }

}  // namespace

DecodePool::DecodePool(int threads) {
  for (int i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

DecodePool::~DecodePool() {
  stop_.store(true);
  wake_.fetch_add(1);
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void DecodePool::run(int64_t chunks, const std::function<void(int64_t)>& task) {
  if (chunks <= 0) return;
  if (workers_.empty() || chunks == 1 || chunks > kMaxChunks) {
    for (int64_t c = 0; c < chunks; ++c) task(c);
    return;
  }
  generation_ = (generation_ + 1) & kGenerationMask;
  task_.store(&task, std::memory_order_relaxed);
  done_.store(0, std::memory_order_relaxed);
  claim_.store(claimWord(generation_, chunks), std::memory_order_release);
  wake_.fetch_add(1, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) > 0) wake_.notify_all();

  runChunks(generation_);
  waitForChunks(static_cast<uint32_t>(chunks));
}

void DecodePool::waitForChunks(uint32_t chunks) {
  if (spinUntil([&] { return done_.load(std::memory_order_acquire) >= chunks; })) return;
  // The worker that completes the job wakes the caller if it read this flag
  // set; otherwise the caller read its count.
  callerSleeps_.store(true, std::memory_order_seq_cst);
  for (uint32_t done = done_.load(std::memory_order_seq_cst); done < chunks;
       done = done_.load(std::memory_order_seq_cst))
    done_.wait(done, std::memory_order_seq_cst);
  callerSleeps_.store(false, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
}

void DecodePool::runChunks(uint32_t generation) {
  uint64_t word = claim_.load(std::memory_order_acquire);
  for (;;) {
    if (generationOf(word) != generation) return;
    const int64_t chunks = chunksOf(word), chunk = nextOf(word);
    if (chunk >= chunks) return;
    if (!claim_.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
    // The claimed chunk is not done, so the job is still the caller's and
    // task_ still its task.
    (*task_.load(std::memory_order_relaxed))(chunk);
    if (done_.fetch_add(1, std::memory_order_seq_cst) + 1 == chunks &&
        callerSleeps_.load(std::memory_order_seq_cst))
      done_.notify_one();
    word = claim_.load(std::memory_order_acquire);
  }
}

void DecodePool::work() {
  uint32_t lastGeneration = 0;
  for (;;) {
    // Look for a job newer than the last one taken part in, spinning for a
    // while, then sleep until the caller posts one.
    uint32_t generation = lastGeneration;
    const bool found = spinUntil([&] {
      generation = generationOf(claim_.load(std::memory_order_acquire));
      return generation != lastGeneration || stop_.load(std::memory_order_relaxed);
    });
    if (stop_.load(std::memory_order_relaxed)) return;
    if (found) {
      lastGeneration = generation;
      runChunks(generation);
      continue;
    }
    // The caller bumps wake_ after posting: a job posted after this read
    // changes it and the wait returns at once; one posted before shows in
    // the claim read after it.
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    const uint32_t wake = wake_.load(std::memory_order_seq_cst);
    if (generationOf(claim_.load(std::memory_order_seq_cst)) == lastGeneration &&
        !stop_.load(std::memory_order_seq_cst))
      wake_.wait(wake, std::memory_order_seq_cst);
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
  }
}

}  // namespace voxlet
