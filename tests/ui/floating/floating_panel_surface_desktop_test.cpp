// A floating panel on the layer-surface road while our Wayland connection is
// down: run inside `scripts/desktop-session.sh --wayland` (headless sway);
// skipped elsewhere. A window there would take the keyboard from the
// application being dictated into, so the panel is not shown until it can
// be a layer surface.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <wayland-client.h>

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>
#include <cstdlib>

#include "platform/linux/wayland/wayland_connection.h"
#include "support/desktop_target_app.h"
#include "support/virtual_time_executor.h"
#include "ui/floating/floating_panel_surface.h"

namespace voxlet {
namespace {

using testing::pumpUntil;

TEST(WaylandFloatingPanelSurfaceTest, APanelMadeWhileTheConnectionIsDownIsNoWindowAndBecomesALayerSurface) {
  if (!std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "needs desktop-session.sh --wayland";
  testing::desktopTestApplication();
  testing::VirtualTimeExecutor clock;
  auto connection = WaylandConnection::connect(&clock);
  ASSERT_TRUE(connection.ok()) << connection.error().message;
  WaylandConnection& wayland = **connection;
  ASSERT_TRUE(wayland.layerShell());
  FloatingPanelSurface::setRoad(PanelRoad::layerSurface, &wayland);

  ::shutdown(wl_display_get_fd(wayland.display()), SHUT_RDWR);
  ASSERT_TRUE(pumpUntil([&] { return wayland.broken(); }, std::chrono::seconds(20)));
  clock.runUntilIdle();
  ASSERT_EQ(wayland.display(), nullptr);

  {
    QWidget panel(nullptr, Qt::FramelessWindowHint | Qt::Tool | Qt::WindowDoesNotAcceptFocus);
    panel.setStyleSheet(QStringLiteral("background: #333"));
    panel.resize(240, 80);
    FloatingPanelSurface surface(panel, "voxlet-test");
    surface.show();
    panel.move(20, 30);
    const auto windowExposed = [&] { return panel.windowHandle() && panel.windowHandle()->isExposed(); };
    EXPECT_FALSE(surface.isShown()) << "shown while no layer surface can be made";
    EXPECT_TRUE(panel.testAttribute(Qt::WA_DontShowOnScreen)) << "the toolkit maps it as a window";

    clock.advance(WaylandConnection::kFirstRetry);
    ASSERT_FALSE(wayland.broken());
    // The next frame makes the layer surface and maps it.
    EXPECT_TRUE(pumpUntil([&] { return surface.isShown(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(wayland.roundtrip());
    // By now a window, had there been one, would have been mapped long since.
    EXPECT_FALSE(windowExposed()) << "the panel became a window of its own, which takes the keyboard";
    surface.hide();
    EXPECT_FALSE(surface.isShown());
  }
  FloatingPanelSurface::setRoad(PanelRoad::window, nullptr);
}

// A panel whose content stays as it is (an error left on it) is not drawn
// again while it stays; a change is drawn with the next frame, and only once.
TEST(WaylandFloatingPanelSurfaceTest, AnUnchangedPanelIsNotDrawnAgain) {
  if (!std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "needs desktop-session.sh --wayland";
  testing::desktopTestApplication();
  auto connection = WaylandConnection::connect(nullptr);
  ASSERT_TRUE(connection.ok()) << connection.error().message;
  ASSERT_TRUE((*connection)->layerShell());
  FloatingPanelSurface::setRoad(PanelRoad::layerSurface, connection->get());
  {
    QWidget panel(nullptr, Qt::FramelessWindowHint | Qt::Tool | Qt::WindowDoesNotAcceptFocus);
    panel.setStyleSheet(QStringLiteral("background: #333; color: white"));
    auto* layout = new QVBoxLayout(&panel);
    auto* text = new QLabel(QStringLiteral("Microphone not available"));
    layout->addWidget(text);
    panel.resize(240, 80);
    FloatingPanelSurface surface(panel, "voxlet-test");
    surface.show();
    panel.move(20, 30);
    ASSERT_TRUE(pumpUntil([&] { return surface.isShown(); }, std::chrono::seconds(20)));
    // What showing and placing it asked for is drawn by now.
    pumpUntil([] { return false; }, std::chrono::milliseconds(300));
    const int drawn = surface.renderCount();
    EXPECT_GE(drawn, 1);

    // A second of frames, had it been drawn with every one.
    pumpUntil([] { return false; }, std::chrono::seconds(1));
    EXPECT_EQ(surface.renderCount(), drawn) << "an unchanged panel was drawn again";

    text->setText(QStringLiteral("Recording"));
    EXPECT_TRUE(pumpUntil([&] { return surface.renderCount() > drawn; }, std::chrono::seconds(5)));
    pumpUntil([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_LE(surface.renderCount(), drawn + 2) << "one change, drawn over and over";
    surface.hide();
  }
  FloatingPanelSurface::setRoad(PanelRoad::window, nullptr);
}

}  // namespace
}  // namespace voxlet
