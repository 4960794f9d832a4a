// The settings window of the real application as its roads in reach it,
// driven over the accessibility bus: the API-only "Not ready to record"
// card's "Open Settings" lands on the API URL field, in view and ready to
// type; and with the desktop's accessibility bus already on, the
// Accessibility row offers no button that would do nothing.

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <fstream>

#include "support/atspi_tree.h"
#include "support/closed_loopback_port.h"
#include "support/desktop_target_app.h"
#include "support/temp_home.h"
#include "support/voxlet_app_process.h"
#include "support/whisper_model_generator.h"

namespace voxlet {
namespace {

using namespace testing::atspi;

void setUpBus() {
  ::setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
  ASSERT_GE(atspi_init(), 0);  // 1: already set up by an earlier test of this process
  testing::desktopTestApplication();
}

void writeDefaults(const std::filesystem::path& home, const std::string& json) {
  std::filesystem::create_directories(home / ".config" / "voxlet");
  std::ofstream(home / ".config" / "voxlet" / "defaults.json") << json;
}

void grabScreen(const char* name) {
  QGuiApplication::primaryScreen()->grabWindow(0).save(QString(VOXLET_BINARY_DIR "/") + name + ".png");
}

// The control of `root` that has the keyboard focus.
Node focused(AtspiAccessible* root) {
  return find(root, [](AtspiAccessible* a) { return hasState(a, ATSPI_STATE_FOCUSED); });
}

TEST(ApiOnlyCardDesktopTest, OpenSettingsLandsOnTheApiAddressInView) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  setUpBus();
  testing::TempDir home;
  // API only, with no address: a record tap is refused and says why.
  writeDefaults(home.path(), "{\"processingMode\": \"apiOnly\", \"modelHubBaseURL\": \"http://127.0.0.1:" +
                                 std::to_string(testing::closedLoopbackPort()) + "\"}");
  testing::VoxletAppProcess voxlet;
  ASSERT_TRUE(voxlet.start(home.path()));
  ASSERT_TRUE(voxlet.waitFor("Shortcuts registered")) << voxlet.log();
  Node app = application();
  ASSERT_TRUE(app) << "the application is not on the accessibility bus";

  testing::tapKey("Super_R");
  ASSERT_TRUE(voxlet.waitFor("Recording failed to start: ")) << voxlet.log();
  ASSERT_TRUE(label(app.get(), "Not ready to record")) << dump(app.get());
  Node open = named(app.get(), "Open Settings");
  ASSERT_TRUE(open) << dump(app.get());
  ASSERT_TRUE(press(open.get()));

  Node settings = window(app.get(), "Settings");
  ASSERT_TRUE(settings) << dump(app.get());
  Node field = named(settings.get(), "API URL");
  ASSERT_TRUE(field) << dump(settings.get());
  Node now = waitFor([&] {
    Node f = focused(settings.get());
    return f && nameOf(f.get()) == "API URL" ? std::move(f) : Node();
  });
  grabScreen("settings_from_api_only_card");
  Node has = focused(settings.get());
  EXPECT_TRUE(now) << "the focus is on \"" << (has ? nameOf(has.get()) : std::string()) << "\"";
  const QRect page = screenBox(settings.get());
  const QRect box = screenBox(field.get());
  EXPECT_TRUE(page.contains(box)) << "the field at " << box.y() << ".." << box.bottom() << ", the window at "
                                  << page.y() << ".." << page.bottom();
  EXPECT_EQ(voxlet.terminate(), 0) << voxlet.log();
}

TEST(AccessibilityRowDesktopTest, WithTheBusOnTheRowOffersNoIdleButton) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  setUpBus();
  testing::TempDir home;
  std::filesystem::create_directories(home.path() / ".voxlet" / "models");
  ASSERT_TRUE(testing::writeWhisperModel(home.path() / ".voxlet" / "models" / "ggml-large-v3-turbo.bin"));
  testing::VoxletAppProcess voxlet;
  ASSERT_TRUE(voxlet.start(home.path()));
  ASSERT_TRUE(voxlet.waitFor("loaded successfully")) << voxlet.log();
  Node app = application();
  ASSERT_TRUE(app) << "the application is not on the accessibility bus";
  Node settings = openSettings(app.get());
  ASSERT_TRUE(settings) << dump(app.get());

  // The session's bus is on (the test reaches the app through it): the row says so.
  ASSERT_TRUE(label(settings.get(), "Granted \u2014 used to read the selected text.")) << dump(settings.get());
  Node row = label(settings.get(), "Accessibility Permission");
  ASSERT_TRUE(row);
  Node parent(atspi_accessible_get_parent(row.get(), nullptr));
  ASSERT_TRUE(parent);
  grabScreen("settings_accessibility_granted");
  Node button = find(parent.get(), [](AtspiAccessible* a) {
    return roleOf(a) == ATSPI_ROLE_PUSH_BUTTON && hasState(a, ATSPI_STATE_VISIBLE);
  });
  EXPECT_FALSE(button) << "the row offers \"" << nameOf(button.get()) << "\"\n" << dump(parent.get());
  EXPECT_EQ(voxlet.terminate(), 0) << voxlet.log();
}

}  // namespace
}  // namespace voxlet
