// The floating recorder panel on a real X display: shown for a recording it
// slides into its corner and draws the card there, and neither showing nor
// clicking it takes the keyboard focus from the application being dictated
// into (a line edit in another process keeps receiving typed keys); a click
// on an error closes it without starting a recording.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QStringList>

#include "platform/linux/desktop/x11_window_hints.h"
#include "platform/linux/qt_main_executor.h"
#include "support/desktop_target_app.h"
#include "support/screenshot_pixels.h"
#include "support/scripted_recorder_model.h"
#include "support/voxlet_app_process.h"
#include "ui/floating/floating_recorder_window.h"
#include "ui/theme.h"
#include "support/pointer_click.h"

namespace voxlet {
namespace {

using testing::countNear;

using testing::clickAt;

TEST(FloatingRecorderDesktopTest, RecordingPanelDrawsInItsCornerAndLeavesTheFocusAlone) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  testing::desktopTestApplication();
  QtMainExecutor main;
  testing::DesktopTargetApp target;
  ASSERT_TRUE(target.start("lineedit"));

  Published<FloatingWindowPosition> position{FloatingWindowPosition::bottomRight};
  Published<bool> transforming{false};
  auto model = std::make_shared<testing::ScriptedRecorderModel>();
  model->duration = 65.4;
  model->speech = 9.2;
  FloatingRecorderWindow window(main, position, &transforming);
  window.setupContent(model);
  model->stateValue = RecordingState::recording();

  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  const QRect expected = floatingPanelFrame(screen->availableGeometry(), position.get(), true, false);
  ASSERT_TRUE(testing::pumpUntil([&] { return window.isVisible() && window.pos() == expected.topLeft(); },
                                 std::chrono::seconds(5)))
      << "panel at " << window.pos().x() << "," << window.pos().y();
  testing::pumpUntil([] { return false; }, std::chrono::milliseconds(400));  // settle and paint
  EXPECT_EQ(desktopOfWindow(window.winId()), 0xFFFFFFFFl);  // on every desktop

  const QImage shot = screen->grabWindow(0).toImage();
  const QString path = QStringLiteral(VOXLET_BINARY_DIR "/floating_recorder_desktop.png");
  shot.save(path);
  window.grab().save(QStringLiteral(VOXLET_BINARY_DIR "/floating_recorder_card.png"));
  // The card's light surface and the recording time, in the recording
  // colour's text shade, in the bottom-right corner; nothing of it in the
  // opposite corner.
  const QRect card = expected.adjusted(4, 4, -4, -4);
  EXPECT_GT(countNear(shot, card, Theme::surface(), 30), card.width() * card.height() / 4) << path.toStdString();
  EXPECT_GT(countNear(shot, card, Theme::recordingText()), 100) << path.toStdString();
  const QRect opposite(screen->availableGeometry().topLeft() + QPoint(10, 80), QSize(240, 80));
  EXPECT_LT(countNear(shot, opposite, Theme::recordingText()), 5) << path.toStdString();

  // Keys still go to the other application, also after a click on the card.
  EXPECT_EQ(QGuiApplication::focusWindow(), nullptr);
  testing::tapKey("a");
  EXPECT_TRUE(target.waitForText("a"));
  clickAt(expected.center());
  ASSERT_TRUE(testing::pumpUntil([&] { return model->stops == 1; }, std::chrono::seconds(5)));
  testing::tapKey("b");
  EXPECT_TRUE(target.waitForText("ab"));
  EXPECT_FALSE(window.isActiveWindow());

  // A click on an error closes it and opens no microphone.
  model->stateValue = RecordingState::error("Microphone permission denied");
  testing::pumpUntil([] { return false; }, std::chrono::milliseconds(300));
  ASSERT_EQ(window.pos(), expected.topLeft());
  clickAt(expected.center());
  ASSERT_TRUE(testing::pumpUntil([&] { return model->dismissals == 1; }, std::chrono::seconds(5)));
  EXPECT_EQ(model->starts, 0);
}

// While the microphone is gone and asked for again the card says so in
// words where the running times stood: the whole sentence is drawn, and no
// time in the recording colour is left to run on.
TEST(FloatingRecorderDesktopTest, AMicrophoneAwayIsSaidOnTheCard) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  testing::desktopTestApplication();
  QtMainExecutor main;
  Published<FloatingWindowPosition> position{FloatingWindowPosition::bottomRight};
  Published<bool> transforming{false};
  auto model = std::make_shared<testing::ScriptedRecorderModel>();
  model->duration = 5.2;
  FloatingRecorderWindow window(main, position, &transforming);
  window.setupContent(model);
  model->stateValue = RecordingState::recording();
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  const QRect expected = floatingPanelFrame(screen->availableGeometry(), position.get(), true, false);
  ASSERT_TRUE(testing::pumpUntil([&] { return window.isVisible() && window.pos() == expected.topLeft(); },
                                 std::chrono::seconds(5)));
  QImage recording;
  testing::pumpUntil([&] {
    recording = window.grab().toImage();
    return countNear(recording, recording.rect(), Theme::recordingText()) > 100;
  }, std::chrono::seconds(5));
  EXPECT_GT(countNear(recording, recording.rect(), Theme::recordingText()), 100);

  model->micWaiting = true;
  model->duration = 9.7;
  ASSERT_NE(window.hostingView(), nullptr);
  auto said = [&] {
    QStringList lines;
    for (const QString& line : window.hostingView()->stateTextLines()) lines << line;
    return lines.join(' ').toStdString();
  };
  const std::string waiting = "Microphone lost \u2014 waiting for it to come back";
  QImage away;
  testing::pumpUntil([&] {
    away = window.grab().toImage();
    return said() == waiting && countNear(away, away.rect(), Theme::recordingText()) < 5;
  }, std::chrono::seconds(5));
  const QString path = QStringLiteral(VOXLET_BINARY_DIR "/floating_recorder_microphone_away.png");
  away.save(path);
  EXPECT_LT(countNear(away, away.rect(), Theme::recordingText()), 5) << path.toStdString();
  EXPECT_EQ(said(), waiting);
  // The words, in the text colour, over the card's left part, line after line.
  const QRect words(16, 8, 150, 64);
  EXPECT_GT(countNear(away, words, Theme::textPrimary(), 60), 150) << path.toStdString();
  EXPECT_GT(countNear(away, away.rect(), Theme::warning(), 60), 50) << path.toStdString();
}

}  // namespace
}  // namespace voxlet
