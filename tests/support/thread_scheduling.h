#pragma once
// The scheduling of this process's threads, for tests that check which
// threads keep the GUI thread's short slice and which go back to the
// system's.

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/thread_priority.h"

namespace voxlet::testing {

struct ThreadScheduling {
  long tid = 0;
  std::string name;  // the kernel's 15-character thread name
  int nice = 0;
  std::optional<std::chrono::nanoseconds> slice;
};

// One /proc/<pid>/task/<tid>/stat line: the name sits in parentheses and may
// hold spaces, so the fields are counted from the last ')'.
inline std::optional<ThreadScheduling> parseTaskStat(const std::string& line) {
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ThreadScheduling thread;
  thread.tid = std::strtol(line.c_str(), nullptr, 10);
  thread.name = line.substr(open + 1, close - open - 1);
  // After ") " come the state (field 3) ... nice is field 19.
  const char* at = line.c_str() + close + 1;
  for (int field = 3; field <= 19; ++field) {
    char* end = nullptr;
    while (*at == ' ') ++at;
    if (field == 19) {
      thread.nice = static_cast<int>(std::strtol(at, &end, 10));
      if (end == at) return std::nullopt;
      break;
    }
    while (*at && *at != ' ') ++at;
    if (!*at) return std::nullopt;
  }
  thread.slice = threadSlice(thread.tid);
  return thread;
}

inline std::vector<ThreadScheduling> threadsOfThisProcess() {
  std::vector<ThreadScheduling> threads;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return threads;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/stat");
    std::string line;
    if (std::getline(in, line))
      if (auto thread = parseTaskStat(line)) threads.push_back(*thread);
  }
  closedir(tasks);
  return threads;
}

inline ThreadScheduling thisThread() {
  std::ifstream in("/proc/thread-self/stat");
  std::string line;
  std::getline(in, line);
  return parseTaskStat(line).value_or(ThreadScheduling{});
}

// Gives the calling thread the GUI thread's short slice for its lifetime,
// as main() does; false (and nothing changed) where the kernel has no custom
// slices.
class InteractiveSliceScope {
 public:
  InteractiveSliceScope() : before_(threadSlice()) {
    active_ = useInteractiveSlice() && threadSlice() == std::chrono::nanoseconds(kInteractiveSlice);
  }
  ~InteractiveSliceScope() { (void)useComputeSlice(); }
  InteractiveSliceScope(const InteractiveSliceScope&) = delete;
  InteractiveSliceScope& operator=(const InteractiveSliceScope&) = delete;
  bool active() const { return active_; }
  // The system's slice, as this thread had it before.
  std::optional<std::chrono::nanoseconds> systemSlice() const { return before_; }

 private:
  std::optional<std::chrono::nanoseconds> before_;
  bool active_ = false;
};

}  // namespace voxlet::testing
