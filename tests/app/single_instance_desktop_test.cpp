// One instance per session: a second launch of the real binary, while the
// first runs, brings the first one's window up and exits at once.

#include <gtest/gtest.h>

#include <QApplication>

#include "support/desktop_target_app.h"
#include "support/temp_home.h"
#include "support/voxlet_app_process.h"

namespace voxlet {
namespace {

TEST(SingleInstanceDesktopTest, SecondLaunchActivatesTheFirstAndExits) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  testing::desktopTestApplication();

  testing::TempDir home;
  testing::VoxletAppProcess first;
  ASSERT_TRUE(first.start(home.path()));
  ASSERT_TRUE(first.waitFor("Shortcuts registered")) << first.log();
  const size_t before = first.log().size();

  testing::VoxletAppProcess second;
  ASSERT_TRUE(second.start(home.path()));
  const auto code = second.waitForExit(std::chrono::seconds(20));
  ASSERT_TRUE(code) << second.log();
  EXPECT_EQ(*code, 0);
  EXPECT_NE(second.log().find("Voxlet is already running"), std::string::npos) << second.log();
  EXPECT_EQ(second.log().find("Shortcuts registered"), std::string::npos) << second.log();

  EXPECT_TRUE(first.waitFor("A second launch asked for the main window", std::chrono::seconds(10), before))
      << first.log();
  EXPECT_EQ(first.terminate(), 0) << first.log();

  // The name goes with the first instance: the next launch runs on its own.
  testing::VoxletAppProcess third;
  ASSERT_TRUE(third.start(home.path()));
  EXPECT_TRUE(third.waitFor("Shortcuts registered")) << third.log();
  EXPECT_EQ(third.terminate(), 0) << third.log();
}

}  // namespace
}  // namespace voxlet
