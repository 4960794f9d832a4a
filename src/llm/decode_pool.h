#pragma once
// Worker threads that share the chunks of one matrix product with the calling
// thread, for decoding one token at a time.
//
// ggml's graph makes every thread arrive at a barrier after every operation,
// spinning; when the machine is oversubscribed and the system holds one of
// them back, all the others wait for it. Here a product is done when its
// chunks are done, whoever did them: a worker that has not woken yet simply
// takes none, and the caller does what is left itself. Waiting threads spin
// briefly, yielding the core in between; once a yield shows that another
// thread wanted the core (the machine is oversubscribed), they sleep instead,
// so that they spend no time waiting and, woken, the system runs them soon.
//
// Thread-safety: `run` is called from one thread at a time (the one computing
// the model's graph). Ownership: owns its worker threads, joined on
// destruction.

#include <atomic>
#include <cstdint>
#include <functional>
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

  // Calls task(c) once for every c in [0, chunks), on the caller and the
  // workers, and returns when every call has returned. More than kMaxChunks
  // chunks run on the caller alone.
  void run(int64_t chunks, const std::function<void(int64_t)>& task);

 private:
  void work();
  // Claims and runs chunks of `generation` until none is left.
  void runChunks(uint32_t generation);
  // The caller's wait for the chunks it did not do itself.
  void waitForChunks(uint32_t chunks);

  // The job in hand in one word: its generation, its chunk count and its next
  // unclaimed chunk. A claim changes the whole word, so a worker late for one
  // job can neither claim a chunk of the next nor count one as done.
  std::atomic<uint64_t> claim_{0};
  std::atomic<const std::function<void(int64_t)>*> task_{nullptr};
  std::atomic<uint32_t> done_{0};
  std::atomic<bool> callerSleeps_{false};
  // Bumped for each job and on shutdown; sleeping workers wait on it.
  std::atomic<uint32_t> wake_{0};
  std::atomic<int> sleepers_{0};
  std::atomic<bool> stop_{false};
  uint32_t generation_ = 0;  // the caller's
  std::vector<std::thread> workers_;
};

}  // namespace voxlet
