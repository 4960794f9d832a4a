#pragma once
// How many threads a ggml computation (Whisper, our own networks) runs on.
// ggml's threads wait for each other at every layer, so one thread that has
// to wait for a core stalls all of them: the rule counts idle cores.
//
// Pure apart from currentComputeThreads(), which reads the load average;
// thread-safe.

namespace voxlet {

// Threads for a CPU with `cores` logical cores (0: unknown) while `load`
// other tasks want to run (the 1-minute load average): every idle core up to
// 8, never fewer than 4.
int computeThreadsFor(unsigned cores, double load);
// The rule's shape, for models that want other bounds: the idle cores (cores
// less load, rounded), at least `least` and at most `most` (both capped by cores).
int threadsForIdleCores(unsigned cores, double load, int least, int most);
// The same for this machine now.
int currentComputeThreads();

}  // namespace voxlet
