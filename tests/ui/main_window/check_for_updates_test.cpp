// The update command follows the updater's flag and starts one check per choice.

#include <gtest/gtest.h>

#include "support/offscreen_application.h"
#include "ui/main_window/check_for_updates.h"

namespace voxlet {
namespace {

TEST(CheckForUpdatesTest, EnabledExactlyWhileTheUpdaterMayCheck) {
  testing::offscreenApplication();
  for (bool initially : {false, true}) {
    SCOPED_TRACE(initially);
    Published<bool> canCheck{initially};
    int checks = 0;
    QAction action;
    CheckForUpdatesCommand command(action, canCheck, [&] {
      ++checks;
      canCheck = false;  // a running check
    });
    EXPECT_EQ(action.text(), QString::fromUtf8("Check for Updates\u2026"));
    EXPECT_EQ(action.isEnabled(), initially);
    canCheck = true;
    EXPECT_TRUE(action.isEnabled());
    action.trigger();
    EXPECT_EQ(checks, 1);
    EXPECT_FALSE(action.isEnabled());
    action.trigger();  // a disabled action does nothing
    EXPECT_EQ(checks, 1);
  }
}

}  // namespace
}  // namespace voxlet
