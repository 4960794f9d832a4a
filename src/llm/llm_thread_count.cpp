#include "llm/llm_thread_count.h"

#include <algorithm>
#include <cmath>

#include "platform/compute_threads.h"
#include "platform/user_defaults.h"

namespace voxlet {

int languageModelThreadsSetting(const UserDefaults& defaults) {
  const int64_t threads = defaults.integerForKey(kLanguageModelThreadsKey);
  return threads > 0 ? static_cast<int>(std::min(threads, kMaxLanguageModelThreads)) : 0;
}

int languageModelThreadsFor(unsigned cores, double load) {
  // Measured on 8 cores with Qwen3-1.7B's shapes, decode, while other builds
  // kept a load of about 30: 8 threads 0.06 tokens/s, 4 threads 0.6, 2
  // threads 3.5, 1 thread 6.4; with 8 busy loops added, 0.03, 0.08, 0.7 and
  // 3.2. The graph's threads wait for each other at every operation, so one
  // that waits for a core stalls them all; idle, 8 threads beat 4.
  if (cores == 0) return 1;
  return threadsForIdleCores(cores, load, 1, 8);
}

double currentLoad() {
  // What other processes want now: neither a 1-minute average that lags a
  // build just started nor one that remembers our own last generation.
  return othersRunnableNow();
}

int languageModelDecodeThreadsFor(unsigned cores, double load) {
  // Measured with Qwen3-1.7B's shapes on 4 cores that 8 busy loops shared:
  // 4 threads decoded 12 to 16 tokens/s, 8 threads 15 to 19, 12 and 16
  // threads no more than 8 (ggml's own graph on 4 threads: 0.2); idle, 4
  // threads 45 to 58, and 8 about as many, their waiting threads sleeping
  // rather than taking turns with the working ones.
  // Once waiting threads spun through the gaps between products instead of
  // yielding them (decode_pool.cpp), 16 threads on those 4 cores under a
  // looping `make -j8` kept 0.43 to 0.45 of the idle decode in five runs, 8
  // threads 0.35 to 0.43 in the same runs; the rule's 12 (three times the
  // cores) 0.39 to 0.43, against 0.33 to 0.43 with the cap at 8.
  if (cores == 0) return 1;
  const int threads = static_cast<int>(std::min(cores, 8u));
  if (!std::isfinite(load) || load <= 0) return threads;
  const double tooMany = std::round(load + threads - static_cast<double>(cores));
  return threads + static_cast<int>(std::clamp(tooMany, 0.0, 2.0 * threads));
}

int defaultLanguageModelThreads() { return languageModelThreadsFor(usableCores(), currentLoad()); }

int defaultLanguageModelDecodeThreads() { return languageModelDecodeThreadsFor(usableCores(), currentLoad()); }

}  // namespace voxlet
