// The real application's Settings in the desktop session: the pointer's
// wheel over the silence-threshold slider moves it while Tab has given it the
// focus, and scrolls the page, leaving the threshold alone, once the focus
// has moved on.

#include <gtest/gtest.h>

#include <QApplication>

#include "support/atspi_tree.h"
#include "support/desktop_target_app.h"
#include "support/tab_walk.h"
#include "support/temp_home.h"
#include "support/voxlet_app_process.h"
#include "support/whisper_model_generator.h"

namespace voxlet {
namespace {

using namespace testing::atspi;

bool focused(AtspiAccessible* a) { return hasState(a, ATSPI_STATE_FOCUSED); }

double valueOf(AtspiAccessible* a) {
  AtspiValue* value = atspi_accessible_get_value_iface(a);
  if (!value) return -1;
  const double v = atspi_value_get_current_value(value, nullptr);
  g_object_unref(value);
  return v;
}

// Turns the wheel up a notch with the pointer over the middle of `a`.
void wheelOver(AtspiAccessible* a) {
  const QPoint at = screenBox(a).center();
  const std::string x = std::to_string(at.x()), y = std::to_string(at.y());
  (void)Process::run({"xdotool", "mousemove", x, y});
  waitUntil(
      [&] {
        auto where = Process::run({"xdotool", "getmouselocation"});
        return where.ok() && where->standardOutput.rfind("x:" + x + " y:" + y + " ", 0) == 0;
      },
      std::chrono::seconds(5));
  (void)Process::run({"xdotool", "click", "4"});
}

TEST(VadWheelDesktopTest, TheWheelMovesTheSliderOnlyOnceItHasTheFocus) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  ::setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
  ASSERT_GE(atspi_init(), 0);  // 1: already set up by an earlier test of this process
  testing::desktopTestApplication();
  testing::TempDir home;
  std::filesystem::create_directories(home.path() / ".voxlet" / "models");
  ASSERT_TRUE(testing::writeWhisperModel(home.path() / ".voxlet" / "models" / "ggml-large-v3-turbo.bin"));

  testing::VoxletAppProcess voxlet;
  ASSERT_TRUE(voxlet.start(home.path()));
  ASSERT_TRUE(voxlet.waitFor("loaded successfully")) << voxlet.log();
  // The main window comes up a moment after the start, and the window
  // manager activates what maps last: Settings must come after it.
  ASSERT_TRUE(voxlet.waitFor("Found main window")) << voxlet.log();
  voxlet.waitFor("setupShortcutIfNeeded", std::chrono::seconds(5));
  Node app = application();
  ASSERT_TRUE(app) << "the application is not on the accessibility bus";
  Node settings = openSettings(app.get());
  ASSERT_TRUE(settings) << dump(app.get());
  Node advanced = named(settings.get(), "Advanced");
  ASSERT_TRUE(advanced && press(advanced.get())) << dump(settings.get());
  Node slider = named(settings.get(), "Silence threshold");
  ASSERT_TRUE(slider) << dump(settings.get());
  ASSERT_TRUE(waitUntil([&] { return hasState(settings.get(), ATSPI_STATE_ACTIVE); }))
      << "Settings never became the active window";

  // Tab brings the slider into view and gives it the focus: the wheel moves it.
  ASSERT_TRUE(tabTo(settings.get(), [&](AtspiAccessible* a) { return a == slider.get(); }, 120))
      << dump(settings.get());
  const double before = valueOf(slider.get());
  ASSERT_GE(before, 0) << "the slider has no value on the accessibility bus";
  wheelOver(slider.get());
  auto valueLeaves = [&](double value) {
    return waitFor(
               [&]() -> Node {
                 return valueOf(slider.get()) != value
                            ? Node(static_cast<AtspiAccessible*>(g_object_ref(slider.get())))
                            : Node();
               },
               std::chrono::seconds(5)) != nullptr;
  };
  ASSERT_TRUE(valueLeaves(before)) << "the wheel did not move the focused slider";

  // One more Tab moves the focus on and leaves the slider on the screen
  // without it: now the wheel over it scrolls the page, the value stays.
  testing::tapKey("Tab");
  ASSERT_TRUE(waitUntil([&] { return !focused(slider.get()); }, std::chrono::seconds(5)));
  const double moved = valueOf(slider.get());
  const QRect at = screenBox(slider.get());
  for (int i = 0; i < 3; ++i) wheelOver(slider.get());
  EXPECT_TRUE(waitUntil([&] { return screenBox(slider.get()).top() != at.top(); }, std::chrono::seconds(5)))
      << "the page did not scroll";
  EXPECT_EQ(valueOf(slider.get()), moved) << "the wheel moved the unfocused slider";
  EXPECT_EQ(voxlet.terminate(), 0) << voxlet.log();
}

}  // namespace
}  // namespace voxlet
