#include "platform/async/executor.h"

#include <cstdio>
#include <cstdlib>

namespace voxlet {
namespace {
thread_local Executor* tCurrent = nullptr;
std::atomic<MainExecutor*> gMain{nullptr};
}  // namespace

Executor* Executor::current() {
  if (tCurrent) return tCurrent;
  // Code reached from the GUI toolkit's own callbacks runs on the main thread
  // without having been posted; it belongs to the main executor all the same.
  MainExecutor* main = gMain.load();
  if (main && main->runsTasksOnCurrentThread()) return main;
  return nullptr;
}

Executor::ScopedCurrent::ScopedCurrent(Executor* executor) : previous_(tCurrent) { tCurrent = executor; }
Executor::ScopedCurrent::~ScopedCurrent() { tCurrent = previous_; }

MainExecutor& mainExecutor() {
  MainExecutor* e = gMain.load();
  if (!e) {
    std::fprintf(stderr, "voxlet: no main executor registered\n");
    std::abort();
  }
  return *e;
}

void setMainExecutor(MainExecutor* executor) { gMain.store(executor); }
bool hasMainExecutor() { return gMain.load() != nullptr; }

namespace detail {
void sequenceViolation(const char* file, int line) {
  std::fprintf(stderr, "voxlet: %s:%d called off its sequence\n", file, line);
  std::abort();
}
}  // namespace detail

}  // namespace voxlet
