#include "platform/thread_priority.h"

#include <cstdint>

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/async/serial_queue.h"
#include "platform/log.h"

namespace voxlet {

namespace {

// The kernel's struct sched_attr (linux/sched/types.h), which glibc 2.36
// does not declare. For the fair classes sched_runtime is the slice in ns;
// 0 asks for the system's.
struct SchedAttr {
  uint32_t size = sizeof(SchedAttr);
  uint32_t sched_policy = SCHED_OTHER;
  uint64_t sched_flags = 0;
  int32_t sched_nice = 0;
  uint32_t sched_priority = 0;
  uint64_t sched_runtime = 0;
  uint64_t sched_deadline = 0;
  uint64_t sched_period = 0;
};

std::optional<SchedAttr> attributesOf(long tid) {
  SchedAttr attr;
  if (::syscall(SYS_sched_getattr, static_cast<pid_t>(tid), &attr, sizeof attr, 0) != 0) return std::nullopt;
  return attr;
}

// Changes the calling thread's slice only: its policy and nice stay.
bool setSlice(std::chrono::nanoseconds slice) {
  auto attr = attributesOf(0);
  if (!attr) return false;
  // Real-time or idle threads have no slice to change.
  if (attr->sched_policy != SCHED_OTHER && attr->sched_policy != SCHED_BATCH) return true;
  attr->size = sizeof(SchedAttr);
  attr->sched_flags = 0;
  attr->sched_runtime = static_cast<uint64_t>(slice.count());
  return ::syscall(SYS_sched_setattr, 0, &*attr, 0) == 0;
}

}  // namespace

bool useInteractiveSlice() { return setSlice(kInteractiveSlice); }

bool useComputeSlice() { return setSlice(std::chrono::nanoseconds(0)); }

void useComputeSlice(SerialQueue& queue) {
  queue.post([label = queue.label()] {
    if (!useComputeSlice())
      log(LogLevel::WARN, LogCategory::App, "The threads of " + label + " keep the window's scheduling");
  });
}

std::optional<std::chrono::nanoseconds> threadSlice(long tid) {
  const auto attr = attributesOf(tid);
  if (!attr || (attr->sched_policy != SCHED_OTHER && attr->sched_policy != SCHED_BATCH)) return std::nullopt;
  return std::chrono::nanoseconds(attr->sched_runtime);
}

}  // namespace voxlet
