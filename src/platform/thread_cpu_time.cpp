#include "platform/thread_cpu_time.h"

#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

namespace voxlet {

int64_t threadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The file stays bound to the thread that opened it; kept open, a reading
// is one system call (which is not cheap in a virtual machine).
ThreadSchedule::ThreadSchedule() : fd_(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}

ThreadSchedule::~ThreadSchedule() {
  if (fd_ >= 0) ::close(fd_);
}

ThreadSchedule::Reading ThreadSchedule::read() const {
  if (fd_ >= 0) {
    char text[96];
    const ssize_t got = ::pread(fd_, text, sizeof text - 1, 0);
    unsigned long long onCore = 0;
    unsigned long long waiting = 0;
    if (got > 0) {
      text[got] = '\0';
      // "<on a core> <waiting> <slices>", in nanoseconds.
      if (std::sscanf(text, "%llu %llu", &onCore, &waiting) == 2)
        return {static_cast<int64_t>(onCore / 1000000), static_cast<int64_t>(waiting / 1000000)};
    }
  }
  return {threadCpuMs(), std::nullopt};
}

}  // namespace voxlet
