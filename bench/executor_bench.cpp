// What a hop between sequences costs: every piece of work that the app moves
// onto a labelled queue and back pays this on top of the work itself.

#include <future>

#include <benchmark/benchmark.h>

#include "platform/async/serial_queue.h"
#include "platform/async/task.h"

namespace {

using voxlet::SerialQueue;
using voxlet::Task;

// Post from a foreign thread, wait until the queue has run the item.
void BM_SerialQueuePostRoundTrip(benchmark::State& state) {
  SerialQueue queue("bench.queue");
  for (auto _ : state) {
    std::promise<void> ran;
    auto done = ran.get_future();
    queue.post([&ran] { ran.set_value(); });
    done.wait();
  }
}
BENCHMARK(BM_SerialQueuePostRoundTrip)->UseRealTime();

Task<int> hopAndBack(SerialQueue& worker, int value) {
  co_return co_await voxlet::runOn(worker, [value] { return value + 1; });
}

// A task started on one queue runs a step on another and resumes where it began.
void BM_TaskHopOntoQueueAndBack(benchmark::State& state) {
  SerialQueue main("bench.main");
  SerialQueue worker("bench.worker");
  int value = 0;
  for (auto _ : state) {
    std::promise<int> result;
    auto future = result.get_future();
    voxlet::spawn(main, hopAndBack(worker, value), [&result](int v) { result.set_value(v); });
    value = future.get();
  }
  benchmark::DoNotOptimize(value);
  if (value != static_cast<int>(state.iterations())) state.SkipWithError("a hop lost its result");
}
BENCHMARK(BM_TaskHopOntoQueueAndBack)->UseRealTime();

}  // namespace
