#include "llm/llm_thread_count.h"

#include <algorithm>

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

int languageModelDecodeThreadsFor(unsigned cores) {
  // Measured with Qwen3-1.7B's shapes on 4 cores that 8 busy loops shared:
  // 4 threads decoded 5 to 7 tokens/s (ggml's own graph on 4 threads: 0.24),
  // 1 thread 5.3; idle, 4 threads did 35 to 44 and 1 thread 11.
  if (cores == 0) return 1;
  return static_cast<int>(std::min(cores, 8u));
}

int defaultLanguageModelThreads() { return languageModelThreadsFor(usableCores(), currentLoad()); }

int defaultLanguageModelDecodeThreads() { return languageModelDecodeThreadsFor(usableCores()); }

}  // namespace voxlet
