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

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Pauses between two yields. On an idle core sched_yield returns at once, so
// a waiter costs little more than a pure spin; on a busy one it lets a thread
// that has work run.
constexpr int kPausesPerYield = 32;
// How long a waiter spins before it yields at all: longer than the work
// between two products (tens of microseconds idle, about 100 when a compile
// shares the cores). Measured on 4 cores under a looping parallel compile, a
// waiter that yielded or slept there handed its core to the compile and came
// back a scheduler slice later, after the product it waited for was done:
// the decode kept 1.1 to 1.3 of the 4 cores with 8 or 16 threads; spinning
// first, 1.6 to 2.0, and decoded about a quarter faster. Idle, it costs
// nothing: the next product comes within it.
constexpr int64_t kSpinWithoutYieldNs = 300'000;
// Pauses between two looks for a late chunk, which read the clock.
constexpr int kPausesPerLook = 8;
// A yield that took longer gave the core to another thread: the core is
// wanted, and a waiter that keeps spinning only delays the threads it waits
// for (or another program) and lowers its own priority.
constexpr int64_t kYieldThatRanOthersNs = 30'000;
// How long a waiter keeps looking before it sleeps on an idle machine:
// longer than the gaps between the products of one token and between tokens,
// far shorter than a pause in generation.
constexpr int64_t kSpinBeforeSleepNs = 2'000'000;
// A claimed chunk is late, and may be taken over, once it has been out for
// three times as long as the taker's own last chunk took, and at least this.
constexpr int64_t kLateAfterAtLeastNs = 20'000;

// How long this thread's last chunk took, for telling a chunk that is late
// from one still being computed.
thread_local int64_t lastChunkNs = 200'000;

// The claim word: redo (1 bit), the run's parity (1), generation (22), chunk
// count (20), next chunk (20). Generation 0 is never posted.
constexpr uint32_t kGenerationMask = (1u << 22) - 1;
constexpr uint64_t kRedoBit = uint64_t{1} << 63;
constexpr uint64_t kParityBit = uint64_t{1} << 62;
uint64_t claimWord(bool redo, int parity, uint32_t generation, int64_t chunks) {
  return (redo ? kRedoBit : 0) | (parity != 0 ? kParityBit : 0) | (uint64_t{generation} << 40) |
         (static_cast<uint64_t>(chunks) << 20);
}
uint32_t generationOf(uint64_t word) { return static_cast<uint32_t>(word >> 40) & kGenerationMask; }
bool redoOf(uint64_t word) { return (word & kRedoBit) != 0; }
int parityOf(uint64_t word) { return (word & kParityBit) != 0 ? 1 : 0; }
int64_t chunksOf(uint64_t word) { return static_cast<int64_t>((word >> 20) & DecodePool::kMaxChunks); }
int64_t nextOf(uint64_t word) { return static_cast<int64_t>(word & DecodePool::kMaxChunks); }
uint32_t pendingMark(uint32_t generation) { return generation << 1; }

}  // namespace

DecodePool::DecodePool(int threads)
    : chunkDone_(new std::atomic<uint32_t>[kMaxRedoneChunks]), chunkTaken_(new std::atomic<int64_t>[kMaxRedoneChunks]) {
  for (int64_t c = 0; c < kMaxRedoneChunks; ++c) {
    chunkDone_[c].store(1);
    chunkTaken_[c].store(0);
  }
  for (int i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

DecodePool::~DecodePool() {
  stop_.store(true);
  wake_.fetch_add(1);
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void DecodePool::run(int64_t chunks, const std::function<void(int64_t)>& task) {
  const Prepare prepare = [&](int) { return Step(chunks); };
  const Task each = [&](int, int64_t c) { task(c); };
  runSteps(1, prepare, each, Task());
}

void DecodePool::runSteps(int steps, const Prepare& prepare, const Task& task, const Task& commit) {
  if (steps <= 0) return;
  if (workers_.empty()) {
    for (int s = 0; s < steps; ++s)
      for (int64_t c = 0, chunks = prepare(s).chunks; c < chunks; ++c) {
        task(s, c);
        if (commit) commit(s, c);
      }
    return;
  }
  // Threads late for the run before last may still be reading its data,
  // which the caller may be about to reuse for this one.
  parity_ = static_cast<int>(++runs_ & 1);
  for (int pauses = 1; inside_[parity_].load(std::memory_order_seq_cst) != 0; ++pauses) {
    relax();
    if (pauses % 32 == 0) sched_yield();
  }
  prepare_ = &prepare;
  task_ = &task;
  commit_ = commit ? &commit : nullptr;
  steps_ = steps;
  nextStep_ = 0;
  const uint32_t finished = finished_.load(std::memory_order_relaxed) + 1;
  auto isFinished = [&] { return finished_.load(std::memory_order_acquire) == finished; };
  // The caller is one more worker until the run is finished.
  uint32_t generation = advance();
  if (generation != 0) runChunks(generation);
  while (!isFinished()) {
    waitForJob(generation, [&] { return isFinished() || overdueChunk(generation) >= 0; });
    if (isFinished()) break;
    generation = generationOf(claim_.load(std::memory_order_acquire));
    runChunks(generation);
  }
}

uint32_t DecodePool::advance() {
  for (;;) {
    if (nextStep_ == steps_) {
      finished_.fetch_add(1, std::memory_order_seq_cst);
      wake_.fetch_add(1, std::memory_order_seq_cst);
      if (sleepers_.load(std::memory_order_seq_cst) > 0) wake_.notify_all();
      return 0;
    }
    const int step = nextStep_++;
    const Step prepared = (*prepare_)(step);
    const int64_t chunks = prepared.chunks;
    if (chunks <= 0) continue;
    if (chunks == 1 || chunks > kMaxChunks) {
      for (int64_t c = 0; c < chunks; ++c) {
        (*task_)(step, c);
        if (commit_ != nullptr) (*commit_)(step, c);
      }
      continue;
    }
    const bool redo = prepared.mayRedo && commit_ != nullptr && chunks <= kMaxRedoneChunks;
    generation_ = generation_ % kGenerationMask + 1;
    const uint32_t generation = generation_;
    jobStep_.store(step, std::memory_order_release);
    jobTask_.store(task_, std::memory_order_release);
    done_.store(0, std::memory_order_relaxed);
    if (redo) {
      const int64_t now = nowNs();
      for (int64_t c = 0; c < chunks; ++c) {
        chunkDone_[c].store(pendingMark(generation), std::memory_order_relaxed);
        chunkTaken_[c].store(now, std::memory_order_relaxed);
      }
    }
    claim_.store(claimWord(redo, parity_, generation, chunks), std::memory_order_release);
    wake_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) wake_.notify_all();
    return generation;
  }
}

void DecodePool::runChunks(uint32_t generation) {
  for (;;) {
    // Counted in the run's threads before anything of the run is read (the
    // parity is checked again after).
    const int parity = parityOf(claim_.load(std::memory_order_relaxed));
    inside_[parity].fetch_add(1, std::memory_order_seq_cst);
    Took took;
    while ((took = takeChunk(generation, parity)) == Took::Chunk) {
    }
    inside_[parity].fetch_sub(1, std::memory_order_release);
    if (took == Took::Nothing) return;
  }
}

int64_t DecodePool::overdueChunk(uint32_t generation) const {
  const uint64_t word = claim_.load(std::memory_order_acquire);
  if (generationOf(word) != generation || !redoOf(word)) return -1;
  const int64_t chunks = chunksOf(word);
  if (nextOf(word) < chunks) return -1;
  const int64_t late = nowNs() - std::max(kLateAfterAtLeastNs, 3 * lastChunkNs);
  for (int64_t c = 0; c < chunks; ++c)
    if (chunkDone_[c].load(std::memory_order_relaxed) == pendingMark(generation) &&
        chunkTaken_[c].load(std::memory_order_relaxed) < late)
      return c;
  return -1;
}

DecodePool::Took DecodePool::takeChunk(uint32_t& generation, int parity) {
  uint64_t word = claim_.load(std::memory_order_seq_cst);
  int64_t chunk = -1;
  for (;;) {
    if (generationOf(word) != generation) return Took::Nothing;
    if (parityOf(word) != parity) return Took::OtherRun;
    const int64_t next = nextOf(word);
    if (next >= chunksOf(word)) break;
    if (claim_.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
      chunk = next;
      break;
    }
  }
  const bool redo = redoOf(word);
  const int64_t chunks = chunksOf(word);
  if (chunk < 0) {
    // Every chunk is claimed: take over one whose thread is late.
    chunk = overdueChunk(generation);
    if (chunk < 0) return Took::Nothing;
  }
  if (redo) chunkTaken_[chunk].store(nowNs(), std::memory_order_relaxed);
  const int step = jobStep_.load(std::memory_order_acquire);
  const Task* task = jobTask_.load(std::memory_order_acquire);
  // Unless its chunks may be redone, the job stays in hand until the chunk
  // claimed is done. If they may, it is in hand as long as the chunk is not
  // done, and a step and task read before that is seen are the job's (task_
  // may already be the next run's, whose data a late task must not read).
  if (redo && chunkDone_[chunk].load(std::memory_order_acquire) != pendingMark(generation)) return Took::Chunk;
  const int64_t start = nowNs();
  (*task)(step, chunk);
  lastChunkNs = nowNs() - start;
  if (redo) {
    uint32_t pending = pendingMark(generation);
    if (!chunkDone_[chunk].compare_exchange_strong(pending, pending | 1, std::memory_order_acq_rel)) return Took::Chunk;
    (*commit_)(step, chunk);
  } else if (commit_ != nullptr) {
    (*commit_)(step, chunk);
  }
  if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == chunks) {
    // Every chunk is done: this thread carries the run on.
    generation = advance();
  }
  return Took::Chunk;
}

template <class Ready>
void DecodePool::waitForJob(uint32_t generation, const Ready& ready) {
  auto posted = [&] {
    return generationOf(claim_.load(std::memory_order_acquire)) != generation || stop_.load(std::memory_order_relaxed);
  };
  const int64_t start = nowNs();
  for (int pauses = 1;; ++pauses) {
    if (posted() || (pauses % kPausesPerLook == 0 && ready())) return;
    relax();
    if (pauses % kPausesPerYield == 0) {
      const int64_t before = nowNs();
      if (before - start < kSpinWithoutYieldNs) continue;
      sched_yield();
      const int64_t after = nowNs();
      if (after - before > kYieldThatRanOthersNs || after - start > kSpinBeforeSleepNs) break;
    }
  }
  // Whoever posts a job or finishes a run bumps wake_ after it: a change
  // after this read makes the wait return at once; one before shows in the
  // check after it.
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  const uint32_t wake = wake_.load(std::memory_order_seq_cst);
  if (generationOf(claim_.load(std::memory_order_seq_cst)) == generation && !ready() &&
      !stop_.load(std::memory_order_seq_cst))
    wake_.wait(wake, std::memory_order_seq_cst);
  sleepers_.fetch_sub(1, std::memory_order_seq_cst);
}

void DecodePool::work() {
  uint32_t generation = 0;
  for (;;) {
    waitForJob(generation, [&] { return overdueChunk(generation) >= 0; });
    if (stop_.load(std::memory_order_relaxed)) return;
    generation = generationOf(claim_.load(std::memory_order_acquire));
    runChunks(generation);
  }
}

}  // namespace voxlet
