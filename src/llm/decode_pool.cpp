#include "llm/decode_pool.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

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

// EXPERIMENT knobs
int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}
const int kPausesPerYield = envInt("VXP_YIELD", 32);
const bool kEarlySleep = envInt("VXP_EARLY", 1) != 0;
const bool kRedo = envInt("VXP_REDO", 1) != 0;
const int64_t kOverdueMinNs = envInt("VXP_OVERDUE_US", 20) * 1000;
const auto kSpinBeforeSleep = std::chrono::microseconds(envInt("VXP_SPIN_US", 2000));
constexpr auto kYieldThatRanOthers = std::chrono::microseconds(30);
const bool kStats = envInt("VXP_STATS", 0) != 0;
std::atomic<int64_t> statPrepare{0}, statRuns{0}, statRunNs{0}, statRedo{0}, statRedoWon{0}, statChunks{0}, statTailWait{0};
struct StatPrinter {
  ~StatPrinter() {
    if (kStats)
      fprintf(stderr, "stats runs %ld run %.3fs prepare %.3fs chunks %ld redo %ld won %ld endwait %.3fs\n", statRuns.load(), statRunNs.load() / 1e9, statPrepare.load() / 1e9, statChunks.load(), statRedo.load(),
              statRedoWon.load(), statTailWait.load() / 1e9);
  }
} statPrinter;

// How long this thread's last chunk took, for telling a chunk that is late
// from one still being computed.
thread_local int64_t lastChunkNs = 200'000;

// The claim word: redo (1 bit), generation (23), chunk count (20), next
// chunk (20). Generation 0 is never posted.
constexpr uint32_t kGenerationMask = (1u << 23) - 1;
constexpr uint64_t kRedoBit = uint64_t{1} << 63;
uint64_t claimWord(bool redo, uint32_t generation, int64_t chunks) {
  return (redo ? kRedoBit : 0) | (uint64_t{generation} << 40) | (static_cast<uint64_t>(chunks) << 20);
}
uint32_t generationOf(uint64_t word) { return static_cast<uint32_t>(word >> 40) & kGenerationMask; }
bool redoOf(uint64_t word) { return (word & kRedoBit) != 0; }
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
  const Prepare prepare = [&](int) { return chunks; };
  const Task each = [&](int, int64_t c) { task(c); };
  runSteps(1, prepare, each, Task());
}

void DecodePool::runSteps(int steps, const Prepare& prepare, const Task& task, const Task& commit) {
  if (steps <= 0) return;
  if (workers_.empty()) {
    for (int s = 0; s < steps; ++s)
      for (int64_t c = 0, chunks = prepare(s); c < chunks; ++c) {
        task(s, c);
        if (commit) commit(s, c);
      }
    return;
  }
  const int64_t r0 = kStats ? nowNs() : 0;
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
  // A thread late for a chunk that another finished may still be computing
  // it, from the data of this run.
  const int64_t t0 = kStats ? nowNs() : 0;
  for (int pauses = 1; inside_.load(std::memory_order_acquire) != 0; ++pauses) {
    relax();
    if (pauses % 32 == 0) sched_yield();
  }
  if (kStats) { statTailWait += nowNs() - t0; statRuns++; statRunNs += nowNs() - r0; }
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
    const int64_t p0 = kStats ? nowNs() : 0;
    const int64_t chunks = (*prepare_)(step);
    if (kStats) statPrepare += nowNs() - p0;
    if (chunks <= 0) continue;
    if (chunks == 1 || chunks > kMaxChunks) {
      for (int64_t c = 0; c < chunks; ++c) {
        (*task_)(step, c);
        if (commit_ != nullptr) (*commit_)(step, c);
      }
      continue;
    }
    const bool redo = kRedo && commit_ != nullptr && chunks <= kMaxRedoneChunks;
    generation_ = generation_ % kGenerationMask + 1;
    const uint32_t generation = generation_;
    jobStep_.store(step, std::memory_order_release);
    done_.store(0, std::memory_order_relaxed);
    if (redo) {
      const int64_t now = nowNs();
      for (int64_t c = 0; c < chunks; ++c) {
        chunkDone_[c].store(pendingMark(generation), std::memory_order_relaxed);
        chunkTaken_[c].store(now, std::memory_order_relaxed);
      }
    }
    claim_.store(claimWord(redo, generation, chunks), std::memory_order_release);
    wake_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) wake_.notify_all();
    return generation;
  }
}

void DecodePool::runChunks(uint32_t generation) {
  inside_.fetch_add(1, std::memory_order_seq_cst);
  while (takeChunk(generation)) {
  }
  inside_.fetch_sub(1, std::memory_order_release);
}

int64_t DecodePool::overdueChunk(uint32_t generation) const {
  const uint64_t word = claim_.load(std::memory_order_acquire);
  if (generationOf(word) != generation || !redoOf(word)) return -1;
  const int64_t chunks = chunksOf(word);
  if (nextOf(word) < chunks) return -1;
  const int64_t late = nowNs() - std::max(kOverdueMinNs, 3 * lastChunkNs);
  for (int64_t c = 0; c < chunks; ++c)
    if (chunkDone_[c].load(std::memory_order_relaxed) == pendingMark(generation) &&
        chunkTaken_[c].load(std::memory_order_relaxed) < late)
      return c;
  return -1;
}

bool DecodePool::takeChunk(uint32_t& generation) {
  uint64_t word = claim_.load(std::memory_order_acquire);
  int64_t chunk = -1;
  for (;;) {
    if (generationOf(word) != generation) return false;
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
    if (chunk < 0) return false;
    if (kStats) statRedo++;
  }
  if (redo) chunkTaken_[chunk].store(nowNs(), std::memory_order_relaxed);
  const int step = jobStep_.load(std::memory_order_acquire);
  // Unless its chunks may be redone, the job stays in hand until the chunk
  // claimed is done. If they may, it is in hand as long as the chunk is not
  // done, and a step read before that is seen is the job's.
  if (redo && chunkDone_[chunk].load(std::memory_order_acquire) != pendingMark(generation)) return true;
  const int64_t start = nowNs();
  (*task_)(step, chunk);
  lastChunkNs = nowNs() - start;
  if (kStats) statChunks++;
  if (redo) {
    uint32_t pending = pendingMark(generation);
    if (!chunkDone_[chunk].compare_exchange_strong(pending, pending | 1, std::memory_order_acq_rel)) return true;
    if (kStats && lastChunkNs < 0) statRedoWon++;
    (*commit_)(step, chunk);
  } else if (commit_ != nullptr) {
    (*commit_)(step, chunk);
  }
  if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == chunks) {
    // Every chunk is done: this thread carries the run on.
    generation = advance();
  }
  return true;
}

template <class Ready>
void DecodePool::waitForJob(uint32_t generation, const Ready& ready) {
  auto posted = [&] {
    return generationOf(claim_.load(std::memory_order_acquire)) != generation || ready() ||
           stop_.load(std::memory_order_relaxed);
  };
  const auto start = Clock::now();
  for (int pauses = 1;; ++pauses) {
    if (posted()) return;
    relax();
    if (kPausesPerYield > 0 && pauses % kPausesPerYield == 0) {
      const auto before = Clock::now();
      sched_yield();
      const auto after = Clock::now();
      if ((kEarlySleep && after - before > kYieldThatRanOthers) || after - start > kSpinBeforeSleep) break;
    } else if (kPausesPerYield == 0 && pauses % 256 == 0 && Clock::now() - start > kSpinBeforeSleep) {
      break;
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
