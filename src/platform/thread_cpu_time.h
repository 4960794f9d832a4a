#pragma once
// The CPU time the calling thread has used so far, in milliseconds. Beside a
// wall-clock interval it tells work from waiting (on another process, the
// disk, or a core taken by someone else). Real time only: diagnostics, never
// behaviour that tests drive with virtual time. Thread-safe.

#include <cstdint>

namespace voxlet {

int64_t threadCpuMs();

}  // namespace voxlet
