// The settings window of the real application in the desktop session, driven
// through the accessibility bus as a screen reader would: switches flipped in
// the window are in the settings file after quitting, and the restarted
// application shows them as they were left.

#include <gtest/gtest.h>

#include <QApplication>
#include <QThread>
#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "support/atspi_tree.h"
#include "support/desktop_target_app.h"
#include "support/temp_home.h"
#include "support/voxlet_app_process.h"

namespace voxlet {
namespace {

using namespace testing::atspi;

TEST(SettingsRestartDesktopTest, ChoicesMadeInTheWindowSurviveARestartOfTheApplication) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  ::setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
  ASSERT_GE(atspi_init(), 0);  // 1: already set up by an earlier test of this process
  testing::desktopTestApplication();
  testing::TempDir home;

  {
    testing::VoxletAppProcess voxlet;
    ASSERT_TRUE(voxlet.start(home.path()));
    ASSERT_TRUE(voxlet.waitFor("Shortcuts registered: Tap Right Super to record")) << voxlet.log();
    Node app = application();
    ASSERT_TRUE(app) << "the application is not on the accessibility bus";
    Node window = openSettings(app.get());
    ASSERT_TRUE(window) << dump(app.get());
    for (const char* toggle : {"Pause audio while recording", "Capture system audio", "Auto-paste transcription"}) {
      Node control = named(window.get(), toggle);
      ASSERT_TRUE(control) << toggle;
      ASSERT_TRUE(press(control.get())) << toggle;
    }
    EXPECT_EQ(voxlet.terminate(), 0) << voxlet.log();
  }

  std::ifstream in(home.path() / ".config" / "voxlet" / "defaults.json");
  const auto stored = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored.value("pauseAudioWhileRecording", false), true);
  EXPECT_EQ(stored.value("systemAudioEnabled", false), true);
  EXPECT_EQ(stored.value("autoPasteToActiveApp", true), false);

  testing::VoxletAppProcess again;
  ASSERT_TRUE(again.start(home.path()));
  ASSERT_TRUE(again.waitFor("Shortcuts registered: Tap Right Super to record")) << again.log();
  Node app = application();
  ASSERT_TRUE(app);
  Node window = openSettings(app.get());
  ASSERT_TRUE(window) << again.log();
  for (const auto& [toggle, on] : {std::pair{"Pause audio while recording", true}, {"Capture system audio", true},
                                   {"Auto-paste transcription", false}}) {
    Node control = named(window.get(), toggle);
    ASSERT_TRUE(control) << toggle;
    EXPECT_EQ(isChecked(control.get()), on) << toggle;
  }
  EXPECT_EQ(again.terminate(), 0) << again.log();
}

}  // namespace
}  // namespace voxlet
