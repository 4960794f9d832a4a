// The sound server's source events reach the watcher: a source that comes
// (a new null sink brings its monitor) and goes is reported each time, and a
// watcher without a server reports nothing and does not hang.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "platform/linux/audio/pulse_audio_devices.h"
#include "platform/process.h"
#include "support/scoped_environment.h"

namespace voxlet {
namespace {

bool eventually(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST(PulseSourceWatcherTest, SourcesThatComeAndGoAreReported) {
  auto info = Process::run({"pactl", "info"});
  if (!info.ok() || info->exitCode != 0) GTEST_SKIP() << "needs the desktop session's sound server";
  std::atomic<int> changes{0};
  PulseSourceWatcher watcher([&] { ++changes; });
  ASSERT_TRUE(eventually([&] { return watcher.isWatching(); }));

  auto loaded = Process::run({"pactl", "load-module", "module-null-sink", "sink_name=watcher_test"});
  ASSERT_TRUE(loaded.ok() && loaded->exitCode == 0);
  const std::string module = loaded->standardOutput.substr(0, loaded->standardOutput.find_first_of("\r\n"));
  EXPECT_TRUE(eventually([&] { return changes.load() > 0; })) << "no event for the new source";
  const int afterNew = changes.load();

  auto unloaded = Process::run({"pactl", "unload-module", module});
  ASSERT_TRUE(unloaded.ok() && unloaded->exitCode == 0);
  EXPECT_TRUE(eventually([&] { return changes.load() > afterNew; })) << "no event for the removed source";
}

TEST(PulseSourceWatcherTest, WithoutAServerNothingIsWatched) {
  testing::ScopedEnvironmentVariable noServer("PULSE_SERVER", std::string("unix:/nonexistent/voxlet-test-socket"));
  std::atomic<int> changes{0};
  {
    PulseSourceWatcher watcher([&] { ++changes; });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(watcher.isWatching());
  }
  EXPECT_EQ(changes.load(), 0);
}

}  // namespace
}  // namespace voxlet
