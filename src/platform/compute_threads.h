#pragma once
// How many threads a ggml computation (Whisper, Parakeet, our own networks)
// runs on. ggml's threads wait for each other at every layer, so one thread
// that has to wait for a core stalls all of them: the rule counts idle cores.
//
// Idle means not wanted by other processes now: the tasks runnable at this
// moment less our own running threads. A load average would remember our own
// last transcription and make each dictation after it run on fewer threads.
//
// Pure apart from the functions that read /proc; thread-safe.

#include <optional>
#include <string_view>

namespace voxlet {

// Threads for a CPU with `cores` logical cores (0: unknown) while `load`
// tasks of other processes want to run: every idle core up to 8, never fewer
// than 4.
int computeThreadsFor(unsigned cores, double load);
// The rule's shape, for models that want other bounds: the idle cores (cores
// less load, rounded), at least `least` and at most `most` (both capped by cores).
int threadsForIdleCores(unsigned cores, double load, int least, int most);

// The tasks runnable on the whole machine: "procs_running" of /proc/stat.
std::optional<int> runnableTasksInProcStat(std::string_view procStat);
// Whether a /proc/<pid>/task/<tid>/stat line is of a running task (state R).
bool taskStatIsRunning(std::string_view taskStat);
// Tasks of other processes runnable now (0 when /proc cannot be read).
double othersRunnableNow();

// The cores this process may run on: its CPU affinity (a container's or
// taskset's cpuset), else every online core; 0 when unknown.
unsigned usableCores();

// computeThreadsFor this machine now.
int currentComputeThreads();

}  // namespace voxlet
