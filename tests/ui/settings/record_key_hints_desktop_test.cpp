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

// The process that made X window `w` (_NET_WM_PID), or 0.
long ownerOf(::Display* d, ::Window w) {
  const Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  long pid = 0;
  if (XGetWindowProperty(d, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) == Success &&
      data && format == 32 && items == 1)
    pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return pid;
}

// Whether a pop-up of process `pid` is on the screen and the keyboard is its
// process's: a Qt menu is an override-redirect window that no accessibility
// tree lists, and keys reach it through its grab or its application's focus.
bool menuTakesKeys(long pid) {
  ::Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  bool shown = false;
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && !shown; ++i) {
      XWindowAttributes attributes;
      shown = XGetWindowAttributes(d, children[i], &attributes) && attributes.map_state == IsViewable &&
              attributes.override_redirect && ownerOf(d, children[i]) == pid;
    }
    if (children) XFree(children);
  }
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  const bool focused = focus > 1 && ownerOf(d, focus) == pid;
  XCloseDisplay(d);
  return shown && focused;
}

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
    // The picker's menu takes the keyboard: Right Super, Right Ctrl, Menu. It
    // opens on the current key, so one Down is the next one.
    ASSERT_TRUE(waitUntil([&] { return menuTakesKeys(voxlet.pid()); })) << "the picker's menu did not open";
    for (const char* key : {"Down", "Return"}) testing::tapKey(key);

    EXPECT_TRUE(label(app.get(), "Press Right Ctrl to record")) << dump(app.get());
    EXPECT_TRUE(label(settings.get(), "Right Ctrl")) << dump(settings.get());
    EXPECT_FALSE(label(app.get(), "Press Right Super to record", std::chrono::seconds(0)));
    EXPECT_FALSE(label(settings.get(), "Right Super", std::chrono::seconds(0)));
    EXPECT_TRUE(voxlet.waitFor("Tap Right Ctrl to record", std::chrono::seconds(10))) << voxlet.log();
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
