// The floating context strip on a real X display: two captured items show
// a card of two tiles in the recorder panel's corner, each tile in its
// kind's tint, on every desktop, and showing it takes no keyboard focus.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QScreen>

#include "platform/linux/desktop/x11_window_hints.h"
#include "platform/linux/qt_image_codec.h"
#include "platform/linux/qt_main_executor.h"
#include "support/desktop_target_app.h"
#include "support/screenshot_pixels.h"
#include "support/fake_desktop.h"
#include "ui/floating/floating_context_layout.h"
#include "ui/floating/floating_context_window.h"
#include "ui/theme.h"

namespace voxlet {
namespace {

using testing::countNear;

TEST(FloatingContextDesktopTest, TwoItemsShowTwoTintedTilesInTheCorner) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  testing::desktopTestApplication();
  QtMainExecutor main;
  testing::FakePasteboard pasteboard;
  QtImageCodec codec;
  ContextStreamService stream(main, pasteboard, codec);
  Published<FloatingWindowPosition> position{FloatingWindowPosition::bottomRight};
  FloatingContextWindow window(main, position);
  window.show(stream);

  stream.items = {ContextItem{"abc", ContextItemKind::clipboardText("copied"), {}, true},
                  ContextItem{"k2z", ContextItemKind::file("/src/main.cpp", true), {}, true}};
  stream.hasNonTextItems = true;

  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  const QRect expected = contextStripFrame(screen->availableGeometry(), position.get(), 2);
  ASSERT_TRUE(testing::pumpUntil([&] { return window.isVisible() && window.geometry() == expected; },
                                 std::chrono::seconds(5)))
      << "strip at " << window.x() << "," << window.y() << " " << window.width() << "x" << window.height();
  testing::pumpUntil([] { return false; }, std::chrono::milliseconds(400));  // settle and paint
  EXPECT_EQ(desktopOfWindow(window.winId()), 0xFFFFFFFFl);
  EXPECT_EQ(QGuiApplication::focusWindow(), nullptr);

  const QImage shot = screen->grabWindow(0).toImage();
  const QString path = QStringLiteral(VOXLET_BINARY_DIR "/floating_context_desktop.png");
  shot.save(path);
  // Each tile (48 × 48, 10 points in from the card, 6 apart) carries its kind's tint.
  const QRect first(expected.x() + 10, expected.y() + 10, 48, 48);
  const QRect second = first.translated(0, 54);
  EXPECT_GT(countNear(shot, first, Theme::contextClipboard()), 20) << path.toStdString();
  EXPECT_LT(countNear(shot, first, Theme::contextCode()), 5) << path.toStdString();
  EXPECT_GT(countNear(shot, second, Theme::contextCode()), 20) << path.toStdString();
  // The light card around them.
  EXPECT_GT(countNear(shot, expected.adjusted(6, 6, -6, -6), colorFromHex("F4F2EE"), 30), 500) << path.toStdString();

  window.hideAnimated();
  ASSERT_TRUE(testing::pumpUntil([&] { return !window.isVisible(); }, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace voxlet
