// The status icon's image, where the popover opens, and the controller on a
// desktop without a tray (the offscreen platform has none).

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/offscreen_application.h"
#include "support/screenshot_pixels.h"
#include "platform/secret_store.h"
#include "platform/user_defaults.h"
#include "support/fake_desktop.h"
#include "support/virtual_time_executor.h"
#include "ui/menu_bar/menu_bar_controller.h"
#include "ui/menu_bar/tray_panels.h"

namespace voxlet {
namespace {

using testing::countNear;

const QColor kRed("#FF3B30");

int opaque(const QImage& image, const QRect& area) {
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) n += image.pixelColor(x, y).alpha() > 128;
  return n;
}

// Red pixels, composed on white so half-covered edge pixels count too.
int redPixels(const QImage& image, const QRect& area) {
  QImage flat(image.size(), QImage::Format_RGB32);
  flat.fill(Qt::white);
  QImage pixels = image;
  pixels.setDevicePixelRatio(1);  // pixel for pixel
  QPainter p(&flat);
  p.drawImage(0, 0, pixels);
  p.end();
  return countNear(flat, area, kRed, 60);
}

TEST(MenuBarControllerTest, StatusImageCarriesTheRedDotTopRightOnlyWhileRecording) {
  testing::offscreenApplication();
  const auto icon = applicationIcon();
  ASSERT_TRUE(icon.has_value());
  const QImage idle = statusItemImage(icon, false);
  const QImage recording = statusItemImage(icon, true);
  ASSERT_EQ(idle.size(), QSize(36, 36));
  EXPECT_EQ(idle.devicePixelRatio(), 2);
  const QRect topRight(24, 0, 12, 12);
  const QRect rest(0, 12, 36, 24);
  EXPECT_EQ(redPixels(idle, QRect(0, 0, 36, 36)), 0);
  EXPECT_GT(redPixels(recording, topRight), 40);
  EXPECT_EQ(redPixels(recording, rest), 0);
  EXPECT_EQ(redPixels(recording, QRect(0, 0, 24, 12)), 0);
  EXPECT_GT(opaque(idle, QRect(0, 0, 36, 36)), 36 * 36 / 2);  // the icon itself
  idle.save(QStringLiteral(VOXLET_BINARY_DIR "/status_icon_idle.png"));
  recording.save(QStringLiteral(VOXLET_BINARY_DIR "/status_icon_recording.png"));
}

TEST(MenuBarControllerTest, WithoutTheAppIconTheWaveformIsDrawnAndTintedWhileRecording) {
  testing::offscreenApplication();
  const QImage idle = statusItemImage(std::nullopt, false);
  const QImage recording = statusItemImage(std::nullopt, true);
  const QRect all(0, 0, 36, 36);
  EXPECT_GT(opaque(idle, all), 40);
  EXPECT_EQ(redPixels(idle, all), 0);
  EXPECT_GT(redPixels(recording, all), 40);
  EXPECT_EQ(opaque(recording, all), opaque(idle, all));  // same shape, other colour
}

TEST(MenuBarControllerTest, PopoverOpensNextToTheIconOrThePointer) {
  const QRect screen(0, 28, 1280, 772);  // a tray strip along the top
  const QSize size(300, 380);
  struct Case {
    QRect icon;
    QPoint pointer;
    QPoint expected;
  };
  const Case cases[] = {
      {QRect(1200, 2, 22, 24), {}, QPoint(980, 30)},             // top right: below, kept on screen
      {QRect(600, 2, 22, 24), {}, QPoint(460, 30)},              // centred under the icon
      {QRect(40, 774, 22, 24), {}, QPoint(0, 770 - 380)},        // bottom tray: opens upwards
      {QRect(), QPoint(700, 300), QPoint(550, 304)},             // no geometry: at the pointer
      {QRect(), QPoint(700, 790), QPoint(550, 786 - 380)},       // pointer near the bottom
  };
  for (const auto& c : cases)
    EXPECT_EQ(MenuBarController::popoverPosition(c.icon, screen, c.pointer, size), c.expected)
        << c.icon.x() << "," << c.icon.y() << " pointer " << c.pointer.x() << "," << c.pointer.y();
}

// Without a tray the icon is made all the same, to dock in a tray host that
// comes later; it is not visible meanwhile, and the log says why.
TEST(MenuBarControllerTest, WithoutATrayTheIconWaitsForOneAndTheLogSaysWhy) {
  testing::offscreenApplication();
  testing::LogCapture logs;
  MenuBarController controller;
  controller.togglePopover();  // before set-up: nothing
  controller.updateIcon(true);
  controller.setupStatusItem(std::weak_ptr<MenuBarPopoverModel>(), {});
  ASSERT_NE(controller.statusItem(), nullptr);
  EXPECT_EQ(controller.popover(), nullptr);  // no model: no popover
  EXPECT_FALSE(controller.isStatusItemVisible());
  EXPECT_TRUE(logs.contains("No system tray available")) << ::testing::PrintToString(logs.lines());
  EXPECT_TRUE(logs.contains("the status icon is shown once one appears")) << ::testing::PrintToString(logs.lines());
  controller.togglePopover();
  controller.updateIcon(false);
}

TEST(MenuBarControllerTest, WithoutATrayTheDelegateIsToldNoIconIsVisible) {
  testing::offscreenApplication();
  testing::VirtualTimeExecutor main;
  UserDefaults defaults;
  MemorySecretStore secrets;
  AppSettings settings{defaults, secrets};
  testing::FakePasteboard pasteboard;
  TrayPanels panels;
  panels.main = &main;
  panels.settings = &settings;
  panels.pasteboard = &pasteboard;
  QtWindows windows;
  windows.panels = &panels;
  EXPECT_FALSE(windows.isStatusItemVisible());
  panels.setupStatusItem();
  panels.updateIcon(true);
  EXPECT_FALSE(windows.isStatusItemVisible());  // the window then says what closing it does
  EXPECT_FALSE(panels.statusItemShown.get());
}

}  // namespace
}  // namespace voxlet
