#pragma once
// How many threads the language model's graphs run on.

#include <cstdint>

namespace voxlet {

class UserDefaults;

// A setting a user may set by hand: a positive count replaces the one chosen
// from the cores and the load.
inline constexpr const char* kLanguageModelThreadsKey = "llmThreads";
inline constexpr int64_t kMaxLanguageModelThreads = 64;

// The hand-set count, or 0 when there is none.
int languageModelThreadsSetting(const UserDefaults& defaults);

// Threads for a prompt's graph (ggml's, whose threads wait for each other at
// every operation) on a CPU with `cores` logical cores (0: unknown) while
// `load` other tasks want to run: every idle core up to 8, at least 1.
int languageModelThreadsFor(unsigned cores, double load);
// Threads that decode a token (see decode_pool.h) on `cores` logical cores
// while `load` other tasks want to run: every core up to 8, and when the
// cores are oversubscribed one more for each task too many, up to twice as
// many again. One the system holds back delays no other, and the system shares
// a busy machine by thread, so each is one more share of it.
int languageModelDecodeThreadsFor(unsigned cores, double load);
// The cores this process may run on: usableCores() in platform/compute_threads.h.
// The load now: the tasks of other processes runnable at this moment
// (othersRunnableNow in platform/compute_threads.h).
double currentLoad();
// The counts for this machine now, for a model run without a hand-set count.
int defaultLanguageModelThreads();
int defaultLanguageModelDecodeThreads();

}  // namespace voxlet
