#pragma once
// A test's helper process dies with the test: one left running after the
// test crashed would hold the output pipe that ctest reads, so the crash
// would show only when the whole run times out.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QProcess>

namespace voxlet::testing {

// Call before process.start().
inline void dieWithParent(QProcess& process) {
  const pid_t parent = ::getpid();
  process.setChildProcessModifier([parent] {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have ended before the line above took effect.
    if (::getppid() != parent) ::_exit(1);
  });
}

}  // namespace voxlet::testing
