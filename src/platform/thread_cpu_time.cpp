#include "platform/thread_cpu_time.h"

#include <ctime>

namespace voxlet {

int64_t threadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace voxlet
