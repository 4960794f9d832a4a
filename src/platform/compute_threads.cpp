#include "platform/compute_threads.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

namespace voxlet {

int computeThreadsFor(unsigned cores, double load) {
  // Measured on 8 cores with a large-v3-turbo-shaped Whisper, 10 s clip: idle,
  // 8 threads beat 6 and 4; under a load of about 25, 4 threads took 21 s,
  // 6 took 69 s and 8 took 104 s.
  if (cores == 0) return 4;
  return threadsForIdleCores(cores, load, 4, 8);
}

int threadsForIdleCores(unsigned cores, double load, int least, int most) {
  most = std::max(1, std::min(static_cast<int>(std::min(cores, 1024u)), most));
  least = std::clamp(least, 1, most);
  const double idle = static_cast<double>(cores) - (std::isfinite(load) ? std::max(load, 0.0) : 0.0);
  return std::clamp(static_cast<int>(std::floor(idle + 0.5)), least, most);
}

int currentComputeThreads() {
  double load = 0.0;
  if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(file, "%lf", &load) != 1) load = 0.0;
    std::fclose(file);
  }
  return computeThreadsFor(std::thread::hardware_concurrency(), load);
}

}  // namespace voxlet
