#pragma once
// Worker threads that share the matrix products of one decoded token with
// the calling thread.
//
// ggml's graph makes every thread arrive at a barrier after every operation,
// spinning; when the machine is oversubscribed and the system holds one of
// them back, all the others wait for it. Here nothing waits for one thread:
// - a product is done when its chunks are done, whoever did them;
// - the work between two products (the rest of the token's graph) runs on
//   whichever thread finished the last chunk of the first, so no one thread
//   has to be running for the token to go on;
// - a chunk that a thread claimed and has not finished long after it should
//   have (the system holds it back) is done again by a waiting thread, and
//   the first to finish it counts.
// Waiting threads spin for about as long as the work between two products
// takes, then spin yielding the core in between, then sleep until there is
// work.
//
// Thread-safety: `run` and `runSteps` are called from one thread at a time.
// Ownership: owns its worker threads, joined on destruction.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace voxlet {

class DecodePool {
 public:
  // `threads` counts the caller: threads - 1 workers are started.
  explicit DecodePool(int threads);
  ~DecodePool();
  DecodePool(const DecodePool&) = delete;
  DecodePool& operator=(const DecodePool&) = delete;

  int threads() const { return static_cast<int>(workers_.size()) + 1; }

  static constexpr int64_t kMaxChunks = (int64_t{1} << 20) - 1;
  // Chunks of a step that may be done again; a step with more runs each once.
  static constexpr int64_t kMaxRedoneChunks = 128;

  // Calls task(c) once for every c in [0, chunks), on the caller and the
  // workers, and returns when every call has returned. More than kMaxChunks
  // chunks run on one thread.
  void run(int64_t chunks, const std::function<void(int64_t)>& task);

  // A step's chunk count, and whether its chunks may be done more than once
  // (see runSteps).
  struct Step {
    Step(int64_t chunks = 0, bool mayRedo = true) : chunks(chunks), mayRedo(mayRedo) {}  // NOLINT: a count is a step
    int64_t chunks;
    bool mayRedo;
  };
  using Prepare = std::function<Step(int step)>;
  using Task = std::function<void(int step, int64_t chunk)>;

  // Runs steps 0 to steps - 1 in order. Step s: prepare(s), on one thread,
  // returns its chunk count; then task(s, c) runs for every chunk c, on any
  // threads. prepare(s + 1) runs once every chunk of step s is done, on the
  // thread that finished the last of them (the caller's or a worker's).
  //
  // A chunk may be computed more than once (see above): task(s, c) leaves
  // its result in storage of the calling thread's own, and commit(s, c),
  // called next on the same thread, puts it in place, once per chunk, for
  // the first task of the chunk to finish. A late task may still be running
  // after the run returned: the data tasks read (task's own closure
  // included) must stay as it is until the run after next starts, which
  // waits for the late tasks of the run before last. prepare and commit are
  // not called after the run returned. The chunks of a step that prepare
  // says may not be redone run once each, and have all returned when the
  // run returns: for tasks that read what may not outlive the run.
  void runSteps(int steps, const Prepare& prepare, const Task& task, const Task& commit);

 private:
  void work();
  // Takes part in job `generation`, and in the jobs it posts, until there is
  // nothing left to take.
  void runChunks(uint32_t generation);
  // Claims (or takes over) one chunk of job `generation`, of a run of
  // `parity`, and runs it. The thread that completes the job carries the run
  // on, and `generation` becomes the job it posts.
  enum class Took { Chunk, Nothing, OtherRun };
  Took takeChunk(uint32_t& generation, int parity);
  // A chunk of a job that may redo chunks, claimed long ago and not done.
  int64_t overdueChunk(uint32_t generation) const;
  // Prepares steps until one has chunks to share, which it posts, returning
  // its generation, or until none is left: the run is finished, 0.
  uint32_t advance();
  // Waits until a job other than `generation` is posted, `ready()` or the
  // pool stops.
  template <class Ready>
  void waitForJob(uint32_t generation, const Ready& ready);

  // The job in hand in one word: whether its chunks may be redone, its
  // generation, its chunk count and its next unclaimed chunk. A claim
  // changes the whole word, so a thread late for one job can neither claim a
  // chunk of the next nor count one as done.
  std::atomic<uint64_t> claim_{0};
  std::atomic<uint32_t> done_{0};
  // For a job whose chunks may be redone: per chunk, (generation << 1) | done,
  // and when it was last claimed or taken over (steady clock, ns).
  std::unique_ptr<std::atomic<uint32_t>[]> chunkDone_;
  std::unique_ptr<std::atomic<int64_t>[]> chunkTaken_;
  // Threads inside a job of a run of each parity; a run starts once none is
  // inside the run before last.
  std::atomic<int> inside_[2] = {0, 0};
  // Runs finished; the caller waits for its own.
  std::atomic<uint32_t> finished_{0};
  // Bumped for each job, at the end of a run and on shutdown; sleeping
  // threads wait on it.
  std::atomic<uint32_t> wake_{0};
  std::atomic<int> sleepers_{0};
  std::atomic<bool> stop_{false};

  // The run in hand, handed from thread to thread with the jobs: written by
  // the caller before the first job and by the thread that completes a job
  // before it posts the next.
  const Prepare* prepare_ = nullptr;
  const Task* task_ = nullptr;
  const Task* commit_ = nullptr;
  int steps_ = 0;
  int nextStep_ = 0;
  uint32_t generation_ = 0;
  int parity_ = 0;
  uint32_t runs_ = 0;  // the caller's
  // The step of the job in hand; read by a thread that may be late for it,
  // which checks that the job is still in hand after reading it.
  std::atomic<int> jobStep_{0};
  // Its task, read the same way: a late thread's chunk is of its own run.
  std::atomic<const Task*> jobTask_{nullptr};

  std::vector<std::thread> workers_;
};

}  // namespace voxlet
