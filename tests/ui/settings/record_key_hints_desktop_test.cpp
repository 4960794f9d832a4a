// The key hints of the real application follow the record key chosen in its
// settings window (driven over the accessibility bus): the main window's
// idle hint and the shortcuts section name Right Ctrl at once, and again
// after a restart.

#include <gtest/gtest.h>

#include <QApplication>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/atspi_tree.h"
#include "support/desktop_target_app.h"
#include "support/temp_home.h"
#include "support/voxlet_app_process.h"
#include "support/whisper_model_generator.h"

namespace voxlet {
namespace {

using namespace testing::atspi;

TEST(RecordKeyHintsDesktopTest, HintsNameTheChosenKeyAtOnceAndAfterARestart) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  ::setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
  ASSERT_GE(atspi_init(), 0);  // 1: already set up by an earlier test of this process
  testing::desktopTestApplication();
  testing::TempDir home;
  // A model, so the main window rests on its idle card.
  std::filesystem::create_directories(home.path() / ".voxlet" / "models");
  ASSERT_TRUE(testing::writeWhisperModel(home.path() / ".voxlet" / "models" / "ggml-large-v3-turbo.bin"));

  {
    testing::VoxletAppProcess voxlet;
    ASSERT_TRUE(voxlet.start(home.path()));
    ASSERT_TRUE(voxlet.waitFor("loaded successfully")) << voxlet.log();
    Node app = application();
    ASSERT_TRUE(app) << "the application is not on the accessibility bus";
    ASSERT_TRUE(label(app.get(), "Press Right Super to record")) << dump(app.get());
    Node settings = openSettings(app.get());
    ASSERT_TRUE(settings) << dump(app.get());
    ASSERT_TRUE(label(settings.get(), "Right Super")) << dump(settings.get());

    Node picker = named(settings.get(), "Record Key");
    ASSERT_TRUE(picker) << dump(settings.get());
    ASSERT_TRUE(press(picker.get()));
    // The picker's menu takes the keyboard: Right Super, Right Ctrl, Menu.
    QThread::msleep(500);
    for (const char* key : {"Down", "Down", "Return"}) {
      testing::tapKey(key);
      QThread::msleep(150);
    }

    EXPECT_TRUE(label(app.get(), "Press Right Ctrl to record")) << dump(app.get());
    EXPECT_TRUE(label(settings.get(), "Right Ctrl")) << dump(settings.get());
    EXPECT_FALSE(label(app.get(), "Press Right Super to record", std::chrono::seconds(0)));
    EXPECT_FALSE(label(settings.get(), "Right Super", std::chrono::seconds(0)));
    EXPECT_TRUE(voxlet.waitFor("(Right Ctrl) to record", std::chrono::seconds(10))) << voxlet.log();
    EXPECT_EQ(voxlet.terminate(), 0) << voxlet.log();
  }

  std::ifstream in(home.path() / ".config" / "voxlet" / "defaults.json");
  const auto stored = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored.value("recordKey", ""), "rightCtrl");

  testing::VoxletAppProcess again;
  ASSERT_TRUE(again.start(home.path()));
  ASSERT_TRUE(again.waitFor("loaded successfully")) << again.log();
  Node app = application();
  ASSERT_TRUE(app);
  EXPECT_TRUE(label(app.get(), "Press Right Ctrl to record")) << dump(app.get());
  Node settings = openSettings(app.get());
  ASSERT_TRUE(settings) << again.log();
  EXPECT_TRUE(label(settings.get(), "Right Ctrl")) << dump(settings.get());
  EXPECT_FALSE(label(app.get(), "Press Right Super to record", std::chrono::seconds(0)));
  EXPECT_EQ(again.terminate(), 0) << again.log();
}

}  // namespace
}  // namespace voxlet
