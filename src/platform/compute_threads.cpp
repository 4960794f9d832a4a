#include "platform/compute_threads.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <sched.h>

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

std::optional<int> runnableTasksInProcStat(std::string_view procStat) {
  constexpr std::string_view key = "procs_running ";
  for (size_t at = procStat.find(key); at != std::string_view::npos; at = procStat.find(key, at + 1)) {
    if (at != 0 && procStat[at - 1] != '\n') continue;
    std::string_view rest = procStat.substr(at + key.size());
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    int count = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), count);
    if (error != std::errc() || count < 0) return std::nullopt;
    return count;
  }
  return std::nullopt;
}

bool taskStatIsRunning(std::string_view taskStat) {
  // "tid (name) S ...": the name may hold spaces and parentheses, so the
  // state follows the last ')'.
  const size_t close = taskStat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= taskStat.size()) return false;
  return taskStat[close + 1] == ' ' && taskStat[close + 2] == 'R';
}

namespace {

std::string readSmallFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int ownRunningThreads() {
  int running = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec))
    if (taskStatIsRunning(readSmallFile(it->path() / "stat"))) ++running;
  return running;
}

}  // namespace

double othersRunnableNow() {
  const auto all = runnableTasksInProcStat(readSmallFile("/proc/stat"));
  if (!all) return 0.0;
  // The reading thread is counted in both, so it cancels out.
  return std::max(0, *all - ownRunningThreads());
}

unsigned usableCores() {
  const unsigned machine = std::thread::hardware_concurrency();
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return machine;
  const auto allowed = static_cast<unsigned>(CPU_COUNT(&set));
  return machine == 0 ? allowed : std::min(machine, allowed);
}

int currentComputeThreads() { return computeThreadsFor(usableCores(), othersRunnableNow()); }

}  // namespace voxlet
