#pragma once
// The CPU time the calling thread has used so far, in milliseconds. Beside a
// wall-clock interval it tells work from waiting (on another process, the
// disk, or a core taken by someone else). Real time only: diagnostics, never
// behaviour that tests drive with virtual time. Thread-safe.

#include <cstdint>
#include <optional>

namespace voxlet {

int64_t threadCpuMs();

// The time one thread has spent on a core and ready to run but waiting for
// one, in milliseconds, both read with one call where the kernel keeps the
// figures. Made and read on the thread it measures.
class ThreadSchedule {
 public:
  struct Reading {
    int64_t onCoreMs = 0;
    std::optional<int64_t> waitingMs;  // none where the kernel does not keep it
  };
  ThreadSchedule();
  ~ThreadSchedule();
  ThreadSchedule(const ThreadSchedule&) = delete;
  ThreadSchedule& operator=(const ThreadSchedule&) = delete;
  Reading read() const;

 private:
  int fd_ = -1;
};

}  // namespace voxlet
