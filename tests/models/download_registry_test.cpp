// The lock beside a model's download, as two Voxlet processes on one home
// see it: one holder at a time, freed when its holder lets go or dies.

#include "models/download_registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_home.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;

bool lockIsFree(const fs::path& target) {
  auto taken = DownloadLock::tryAcquire(target);
  return taken.ok() && taken->has_value();
}

TEST(DownloadLockTest, OneHolderAtATimeAndNoFileLeftBehind) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "ggml-medium.bin";
  auto first = DownloadLock::tryAcquire(target);
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_TRUE(fs::exists(DownloadLock::lockFile(target)));
  // A second holder (its own open of the file, as another process has).
  EXPECT_FALSE(lockIsFree(target));
  EXPECT_TRUE(lockIsFree(dir.path() / "ggml-large-v3.bin")) << "each model has its own lock";
  bool ran = false;
  EXPECT_FALSE(underDownloadLock(target, [&] { ran = true; }));
  EXPECT_FALSE(ran);

  DownloadLock moved = std::move(**first);
  first->reset();
  EXPECT_FALSE(lockIsFree(target)) << "a moved lock is still held";
  moved.release();
  EXPECT_FALSE(fs::exists(DownloadLock::lockFile(target)));
  EXPECT_TRUE(underDownloadLock(target, [&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(fs::exists(DownloadLock::lockFile(target)));
}

// A Voxlet killed during its download (a logout, the out-of-memory killer)
// blocks nobody: the kernel drops its lock with the process.
TEST(DownloadLockTest, AKilledHoldersLockIsFree) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "ggml-medium.bin";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a failed test
    auto taken = DownloadLock::tryAcquire(target);
    const char held = taken.ok() && taken->has_value() ? 'y' : 'n';
    (void)!::write(ready[1], &held, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char held = 0;
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(held, 'y');
  EXPECT_FALSE(lockIsFree(target));
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Its lock file stays (nobody removed it) and is taken again at once.
  EXPECT_TRUE(fs::exists(DownloadLock::lockFile(target)));
  EXPECT_TRUE(lockIsFree(target));
}

}  // namespace
}  // namespace voxlet
