#pragma once
// The scheduling of this process's threads as /proc shows it, for tests that
// check which threads yield to the GUI thread.

#include <dirent.h>
#include <sched.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace voxlet::testing {

struct ThreadScheduling {
  long tid = 0;
  std::string name;  // the kernel's 15-character thread name
  int nice = 0;
  int policy = SCHED_OTHER;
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
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields{std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
  // Field 3 (the state) is fields[0]: nice is field 19, policy field 41.
  if (fields.size() < 39) return std::nullopt;
  thread.nice = std::atoi(fields[16].c_str());
  thread.policy = std::atoi(fields[38].c_str());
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

}  // namespace voxlet::testing
