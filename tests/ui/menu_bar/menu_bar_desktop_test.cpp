// The status icon of the real application in a desktop session with a tray
// host (trayer): the icon embeds in the tray, a click opens the popover next
// to it, and the popover's record button starts a recording.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QProcess>
#include <QThread>
#include <csignal>
#include <sys/types.h>
#include <fstream>
#include <sstream>

#include "support/desktop_target_app.h"
#include "support/screenshot_pixels.h"
#include "support/temp_home.h"
#include "support/voxlet_app_process.h"
#include "support/whisper_model_generator.h"
#include "ui/theme.h"
#include "support/pointer_click.h"

namespace voxlet {
namespace {

using testing::countNear;

using testing::clickAt;

// The visible top-level windows titled exactly `title`.
std::vector<unsigned long> visibleWindows(const std::string& title) {
  std::vector<unsigned long> ids;
  auto found = Process::run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
  if (!found.ok()) return ids;
  std::istringstream lines(found->standardOutput);
  for (unsigned long id; lines >> id;) ids.push_back(id);
  return ids;
}

// Asks a window to close, as a window manager's close button does.
void requestClose(unsigned long window) {
  ::Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &event);
  XFlush(d);
  XCloseDisplay(d);
}

QImage screenshot() { return QGuiApplication::primaryScreen()->grabWindow(0).toImage(); }

// The bounding box of the pixels near `color` inside `area`.
QRect boxOf(const QImage& image, const QRect& area, const QColor& color, int tolerance) {
  QRect box;
  const QRect r = area.intersected(image.rect());
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x)
      if (countNear(image, QRect(x, y, 1, 1), color, tolerance)) box |= QRect(x, y, 1, 1);
  return box;
}

TEST(MenuBarDesktopTest, TrayIconOpensThePopoverWhoseRecordButtonStartsARecording) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  testing::desktopTestApplication();
  ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable()) << "the session has no tray host";

  testing::TempDir home;
  std::filesystem::create_directories(home.path() / ".voxlet" / "models");
  ASSERT_TRUE(testing::writeWhisperModel(home.path() / ".voxlet" / "models" / "ggml-large-v3-turbo.bin"));
  testing::VoxletAppProcess voxlet;
  ASSERT_TRUE(voxlet.start(home.path()));
  ASSERT_TRUE(voxlet.waitFor("Status item shown in the system tray")) << voxlet.log();
  ASSERT_TRUE(voxlet.waitFor("loaded successfully")) << voxlet.log();

  // The icon: the accent-coloured square in the tray strip along the top.
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  const QRect strip(screen.right() - 260, 0, 260, 40);
  QRect icon;
  ASSERT_TRUE(testing::pumpUntil(
      [&] {
        icon = boxOf(screenshot(), strip, Theme::accentDark(), 60);
        return icon.width() >= 8;
      },
      std::chrono::seconds(10)))
      << "no status icon in the tray";
  screenshot().save(QStringLiteral(VOXLET_BINARY_DIR "/tray_icon_desktop.png"));

  clickAt(icon.center());
  const QRect below(screen.right() - 420, icon.bottom() + 1, 420, 440);
  QRect popover;
  ASSERT_TRUE(testing::pumpUntil(
      [&] {
        popover = boxOf(screenshot(), below, Theme::background(), 6);
        return popover.width() >= 270 && popover.height() >= 300;
      },
      std::chrono::seconds(10)))
      << "no popover below the icon";
  QImage shot = screenshot();
  shot.save(QStringLiteral(VOXLET_BINARY_DIR "/tray_popover_desktop.png"));
  EXPECT_LE(std::abs(popover.center().x() - icon.center().x()), 160) << "the popover sits next to the icon";
  EXPECT_LE(popover.top() - icon.bottom(), 12);
  // The footer band, the lowest wide run of the surface colour, spans the
  // popover from edge to edge.
  QRect footer;
  for (int y = popover.top() + 385; y > popover.top() && footer.isEmpty(); --y) {
    const QRect row = boxOf(shot, QRect(popover.left() - 30, y, popover.width() + 60, 1), Theme::surface(), 4);
    if (row.width() >= 100) footer = row;
  }
  EXPECT_GE(footer.width() + 2, popover.width()) << "the footer band is narrower than the popover";

  // The record button: the accent gradient band in the popover's upper part.
  const QRect band(popover.left(), popover.top() + 85, popover.width(), 45);
  const QRect button = boxOf(shot, band, Theme::accent(), 30);
  ASSERT_GE(button.width(), 100) << "no record button";
  const size_t from = voxlet.log().size();
  clickAt(button.center());
  EXPECT_TRUE(voxlet.waitFor("Session started", std::chrono::seconds(20), from)) << voxlet.log();
  QThread::msleep(500);
  screenshot().save(QStringLiteral(VOXLET_BINARY_DIR "/tray_popover_recording_desktop.png"));

  // With the popover open, one click on the main window's Stop stops: the
  // click that closes the popover is not spent on closing it.
  auto popoverShown = [&] {
    const QRect box = boxOf(screenshot(), below, Theme::background(), 6);
    return box.width() >= 270 && box.height() >= 300;
  };
  if (!popoverShown()) {
    clickAt(icon.center());
    ASSERT_TRUE(testing::pumpUntil(popoverShown, std::chrono::seconds(10))) << "the popover did not open again";
  }
  const QRect left(0, 0, std::max(1, popover.left() - 1), screen.height());
  QRect stop;
  ASSERT_TRUE(testing::pumpUntil(
      [&] {
        stop = boxOf(screenshot(), left, Theme::recordingText(), 30);
        return stop.width() >= 100;
      },
      std::chrono::seconds(10)))
      << "no Stop Recording button in the main window";
  screenshot().save(QStringLiteral(VOXLET_BINARY_DIR "/tray_popover_main_stop_desktop.png"));
  const size_t beforeStop = voxlet.log().size();
  // The button is the lowest thing in the recording text colour (the duration
  // above it shares the colour).
  clickAt(QPoint(stop.center().x(), stop.bottom() - 20));
  // The stop ends the row: completed, or cancelled when a loaded machine's
  // capture had delivered no audio yet ("No audio recorded").
  EXPECT_TRUE(voxlet.waitFor("[History] Updated status to", std::chrono::seconds(60), beforeStop)) << voxlet.log();
  EXPECT_EQ(voxlet.terminate(), 0) << voxlet.log();
}

TEST(MenuBarDesktopTest, WithATrayClosingTheWindowKeepsTheAppAndOpenVoxletBringsItBack) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  testing::desktopTestApplication();
  ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable()) << "the session has no tray host";
  testing::TempDir home;
  testing::VoxletAppProcess voxlet;
  ASSERT_TRUE(voxlet.start(home.path()));
  ASSERT_TRUE(voxlet.waitFor("Status item shown in the system tray")) << voxlet.log();
  std::vector<unsigned long> windows;
  ASSERT_TRUE(testing::pumpUntil([&] { return !(windows = visibleWindows("Voxlet")).empty(); })) << "no main window";

  for (auto id : windows) requestClose(id);
  ASSERT_TRUE(testing::pumpUntil([&] { return visibleWindows("Voxlet").empty(); })) << "the window stays";
  EXPECT_FALSE(voxlet.waitFor("closing the main window quits", std::chrono::milliseconds(1500))) << voxlet.log();

  // The popover's "Open Voxlet" brings the window back.
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  QRect icon;
  ASSERT_TRUE(testing::pumpUntil([&] {
    icon = boxOf(screenshot(), QRect(screen.right() - 260, 0, 260, 40), Theme::accentDark(), 60);
    return icon.width() >= 8;
  }));
  clickAt(icon.center());
  QRect popover;
  ASSERT_TRUE(testing::pumpUntil([&] {
    popover = boxOf(screenshot(), QRect(screen.right() - 420, icon.bottom() + 1, 420, 440), Theme::background(), 6);
    return popover.width() >= 270 && popover.height() >= 300;
  }));
  // The footer's first button, 24 points in from the view's edge.
  const QRect footer = boxOf(screenshot(), QRect(popover.left(), popover.bottom() - 10, popover.width(), 80),
                             Theme::surface(), 4);
  ASSERT_GE(footer.width(), 200) << "no footer";
  clickAt(QPoint(footer.left() + 24 + 20, footer.center().y() - 4));
  EXPECT_TRUE(testing::pumpUntil([&] { return !visibleWindows("Voxlet").empty(); })) << voxlet.log();
  EXPECT_EQ(voxlet.terminate(), 0) << voxlet.log();
}

// Whether an XEmbed tray host holds the tray selection of screen 0.
bool trayHostRunning() {
  ::Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  const bool owned = XGetSelectionOwner(d, XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False)) != 0;
  XCloseDisplay(d);
  return owned;
}

// At login the panel that hosts the tray often starts after the
// applications: the app started with no tray host finds the one started
// after it and docks its icon there; closing the window before that keeps
// the app running, and the window says so.
TEST(MenuBarDesktopTest, ATrayHostStartedAfterTheAppGetsTheIcon) {
  const char* session = std::getenv("VOXLET_DESKTOP_SESSION");
  if (!std::getenv("DISPLAY") || !session) GTEST_SKIP() << "needs the desktop test session";
  testing::desktopTestApplication();
  // The session's tray host goes; the one started below takes its place
  // (its pid where the session stops it).
  const std::string pidFile = std::string(session) + "/tray.pid";
  {
    long pid = 0;
    std::ifstream(pidFile) >> pid;
    if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGTERM);
  }
  ASSERT_TRUE(testing::pumpUntil([] { return !trayHostRunning(); })) << "the session's tray host stays";

  testing::TempDir home;
  testing::VoxletAppProcess voxlet;
  ASSERT_TRUE(voxlet.start(home.path()));
  ASSERT_TRUE(voxlet.waitFor("No system tray available")) << voxlet.log();
  std::vector<unsigned long> windows;
  ASSERT_TRUE(testing::pumpUntil([&] { return !(windows = visibleWindows("Voxlet")).empty(); })) << "no main window";
  for (auto id : windows) requestClose(id);
  ASSERT_TRUE(testing::pumpUntil([&] { return visibleWindows("Voxlet").empty(); })) << "the window stays";
  EXPECT_TRUE(voxlet.waitFor("Voxlet keeps running", std::chrono::seconds(5))) << voxlet.log();

  // Its output goes nowhere: a detached child holding the test's pipes would
  // keep the test runner waiting for as long as the session lasts.
  qint64 trayer = 0;
  QProcess host;
  host.setProgram(QStringLiteral("trayer"));
  host.setArguments({"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "200", "--heighttype",
                     "pixel", "--height", "28"});
  host.setStandardOutputFile(QProcess::nullDevice());
  host.setStandardErrorFile(QProcess::nullDevice());
  ASSERT_TRUE(host.startDetached(&trayer));
  std::ofstream(pidFile) << trayer << "\n";
  EXPECT_TRUE(voxlet.waitFor("A system tray appeared; status item shown in the system tray", std::chrono::seconds(20)))
      << voxlet.log();
  // The icon is drawn in the tray.
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  QRect icon;
  EXPECT_TRUE(testing::pumpUntil([&] {
    icon = boxOf(screenshot(), QRect(screen.right() - 260, 0, 260, 40), Theme::accentDark(), 60);
    return icon.width() >= 8;
  })) << "no icon in the tray";
  EXPECT_EQ(voxlet.terminate(), 0) << voxlet.log();
}

}  // namespace
}  // namespace voxlet
