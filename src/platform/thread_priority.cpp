#include "platform/thread_priority.h"

#include <cerrno>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/async/serial_queue.h"
#include "platform/log.h"

namespace voxlet {

namespace {
// setpriority(PRIO_PROCESS, tid) acts on one thread on Linux; 0 would be the
// whole thread group's leader only.
id_t currentTid() { return static_cast<id_t>(::syscall(SYS_gettid)); }
}  // namespace

bool lowerCurrentThreadToComputePriority() {
  bool ok = true;
  if (!currentThreadIsBatch()) {
    // NOTE: sched_setscheduler keeps the thread's nice value for normal
    // policies, and pid 0 is the calling thread.
    sched_param param{};
    param.sched_priority = 0;
    ok = ::sched_setscheduler(0, SCHED_BATCH, &param) == 0;
  }
  if (currentThreadNice() < kComputeThreadNice)
    ok = ::setpriority(PRIO_PROCESS, currentTid(), kComputeThreadNice) == 0 && ok;
  return ok;
}

void lowerToComputePriority(SerialQueue& queue) {
  queue.post([label = queue.label()] {
    if (!lowerCurrentThreadToComputePriority())
      log(LogLevel::WARN, LogCategory::App, "The threads of " + label + " keep the window's priority");
  });
}

int currentThreadNice() {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, currentTid());
  return errno == 0 ? nice : 0;
}

bool currentThreadIsBatch() { return ::sched_getscheduler(0) == SCHED_BATCH; }

}  // namespace voxlet
