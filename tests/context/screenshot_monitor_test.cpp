#include "context/screenshot_monitor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <cctype>

#include "support/log_capture.h"
#include "support/scripted_desktop.h"
#include "support/scratch_file_name.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;

using testing::isScratchName;

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ScreenshotMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    monitor.onScreenshotDetected = [this](const fs::path& path) {
      EXPECT_NE(Executor::current(), static_cast<Executor*>(&executor)) << "runs on the scan queue";
      reported.push_back(path);
    };
  }

  // Writes `size` bytes, modified `age` before the virtual now.
  fs::path save(const std::string& name, size_t size, Duration age = 0s) {
    const fs::path path = folder.path() / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(size, 's');
    const auto modified = std::chrono::time_point_cast<std::chrono::system_clock::duration>(executor.now() - age);
    fs::last_write_time(path, std::chrono::file_clock::from_sys(modified));
    return path;
  }
  void scan() { executor.advance(ScreenshotMonitor::kScanInterval); }

  testing::VirtualTimeExecutor executor;
  testing::TempHome home;
  testing::TempDir runtime;
  testing::TempDir folder;
  testing::ScopedEnvironmentVariable runtimeDir{"XDG_RUNTIME_DIR", runtime.path().string()};
  ScreenshotMonitor monitor{executor, folder.path(), &executor};
  std::vector<fs::path> reported;
};

TEST_F(ScreenshotMonitorTest, ReportsANewScreenshotOnceAsAPrivateCopy) {
  save("before.png", 500);  // already there: never reported
  testing::LogCapture logs;
  monitor.start();
  EXPECT_TRUE(logs.contains("[App] ScreenshotMonitor: watching " + folder.path().string()));

  const fs::path shot = save("Screen Shot.PNG", 300);
  executor.advance(ScreenshotMonitor::kScanInterval - 1ms);
  EXPECT_TRUE(reported.empty());
  executor.advance(1ms);
  ASSERT_EQ(reported.size(), 1u);
  const fs::path copy = reported[0];
  EXPECT_EQ(copy.parent_path(), runtime.path() / "voxlet");
  EXPECT_TRUE(isScratchName(copy.filename().string(), "voxlet-ss-")) << copy;
  EXPECT_EQ(readAll(copy), readAll(shot));
  struct stat info {};
  ASSERT_EQ(::stat(copy.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(logs.contains("[App] ScreenshotMonitor: new screenshot Screen Shot.PNG (300 bytes)"));

  for (int i = 0; i < 4; ++i) scan();
  EXPECT_EQ(reported.size(), 1u);

  // A name once seen stays known, even for a new file under it.
  fs::remove(shot);
  save("Screen Shot.PNG", 400);
  scan();
  EXPECT_EQ(reported.size(), 1u);
}

TEST_F(ScreenshotMonitorTest, OldFilesAndOtherFormatsAreIgnored) {
  monitor.start();
  save("moved-in.png", 500, 5s);  // 5 s old counts as old
  save("clip.gif", 500);
  save("doc.pdf", 500);
  scan();
  EXPECT_TRUE(reported.empty());
  save("fresh.jpeg", 500, 4400ms);  // 4.9 s old at the scan
  scan();
  EXPECT_EQ(reported.size(), 1u);
}

TEST_F(ScreenshotMonitorTest, ASmallFileIsReportedOnceItGrowsWithinFiveSeconds) {
  monitor.start();
  save("growing.png", 100);
  scan();
  EXPECT_TRUE(reported.empty());
  save("growing.png", 101, 1s);  // modified 1 s before the current virtual time
  scan();
  EXPECT_EQ(reported.size(), 1u);

  // One that stays small until it is 5 s old is remembered and never reported.
  save("stuck.png", 50);
  for (int i = 0; i < 10; ++i) scan();
  std::ofstream(folder.path() / "stuck.png", std::ios::app) << std::string(500, 's');
  fs::last_write_time(folder.path() / "stuck.png",
                      std::chrono::file_clock::from_sys(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                          executor.now() - 6s)));
  scan();
  EXPECT_EQ(reported.size(), 1u);
}

TEST_F(ScreenshotMonitorTest, AFailedCopyReportsTheScreenshotItself) {
  std::ofstream(runtime.path() / "voxlet") << "in the way";
  testing::LogCapture logs;
  monitor.start();
  const fs::path shot = save("shot.png", 300);
  scan();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], shot);
  EXPECT_TRUE(logs.contains("[App] ScreenshotMonitor: failed to copy, using original path: "));
}

TEST_F(ScreenshotMonitorTest, StopEndsTheScansAndAMissingFolderIsQuiet) {
  monitor.start();
  monitor.stop();
  save("late.png", 300);
  scan();
  EXPECT_TRUE(reported.empty());

  ScreenshotMonitor nowhere(executor, folder.path() / "missing", &executor);
  nowhere.start();
  scan();
  EXPECT_TRUE(ScreenshotMonitor::imageFiles(folder.path() / "missing").empty());
}

TEST(ScreenshotDirectoryTest, PicturesScreenshotsElseDesktop) {
  testing::TempHome home;
  testing::ScopedEnvironmentVariable pictures("XDG_PICTURES_DIR", std::nullopt);
  const fs::path desktop = home.path() / "Desktop";
  // Nothing exists: the Desktop is watched all the same.
  EXPECT_EQ(ScreenshotMonitor::detectScreenshotDirectory(), desktop);

  fs::create_directories(home.path() / "Pictures" / "Screenshots");
  EXPECT_EQ(ScreenshotMonitor::detectScreenshotDirectory(), home.path() / "Pictures" / "Screenshots");

  // The user-dirs file names another pictures folder.
  fs::create_directories(home.path() / "Bilder" / "Screenshots");
  fs::create_directories(home.path() / ".config");
  std::ofstream(home.path() / ".config" / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                               "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n";
  EXPECT_EQ(ScreenshotMonitor::detectScreenshotDirectory(), home.path() / "Bilder" / "Screenshots");

  // The environment names the pictures folder instead of the file; without
  // a Screenshots folder there, ~/Pictures/Screenshots is next.
  testing::TempDir elsewhere;
  testing::ScopedEnvironmentVariable fromEnv("XDG_PICTURES_DIR", elsewhere.path().string());
  EXPECT_EQ(ScreenshotMonitor::detectScreenshotDirectory(), home.path() / "Pictures" / "Screenshots");
  fs::create_directories(elsewhere.path() / "Screenshots");
  EXPECT_EQ(ScreenshotMonitor::detectScreenshotDirectory(), elsewhere.path() / "Screenshots");
}

}  // namespace
}  // namespace voxlet
