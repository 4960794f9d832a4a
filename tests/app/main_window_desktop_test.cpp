// The real application's main window in the desktop session: its "Start
// Recording" button, clicked through XTest, records espeak-ng speech played
// into the virtual microphone, its "Stop Recording" button ends the
// recording, and the window shows the result card with the transcribed
// text in its editor while the history keeps the row. A dictation started
// from that button while another application waits behind the window pastes
// nowhere: the text stays in the result card and on the clipboard.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QThread>
#include <iostream>

#include "core/history_store.h"
#include "support/desktop_target_app.h"
#include "support/dictation_history.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"
#include "support/voxlet_app_process.h"
#include "support/whisper_model_generator.h"
#include "support/pointer_click.h"

namespace voxlet {
namespace {

using testing::clickAt;

// The theme's accent, recording text (the Stop button's fill) and primary text colours.
const QColor kAccent(0x7D, 0xBD, 0xB3);
const QColor kRecording(0xB5, 0x3D, 0x20);
const QColor kTextPrimary(0x2D, 0x34, 0x36);

bool near(const QColor& a, const QColor& b, int tolerance) {
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) < tolerance;
}

// The middle of the widest horizontal run of `color` at least `minimum`
// pixels long on the screen: a filled button's padding rows.
std::optional<QPoint> findFilledButton(const QColor& color, int minimum, int tolerance = 24) {
  const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
  int bestLength = 0;
  std::optional<QPoint> best;
  std::vector<int> rows;
  for (int y = 0; y < shot.height(); ++y) {
    int run = 0;
    for (int x = 0; x <= shot.width(); ++x) {
      if (x < shot.width() && near(shot.pixelColor(x, y), color, tolerance)) {
        ++run;
        continue;
      }
      if (run >= minimum && run >= bestLength) {
        if (run > bestLength + 2) rows.clear();
        bestLength = run;
        rows.push_back(y);
        best = QPoint(x - run / 2, y);
      }
      run = 0;
    }
  }
  if (!best) return std::nullopt;
  // Halfway between the button's top and bottom padding rows.
  return QPoint(best->x(), (rows.front() + rows.back()) / 2);
}

// The filled button once the screen shows it at the same place twice in a
// row: the app draws it in its own time, and a card still sliding in would
// take the click somewhere else.
std::optional<QPoint> settledButton(const QColor& color, int minimum) {
  std::optional<QPoint> seen;
  std::optional<QPoint> previous;
  testing::pumpUntil(
      [&] {
        previous = seen;
        seen = findFilledButton(color, minimum);
        return seen && seen == previous;
      },
      std::chrono::seconds(20));
  return seen && seen == previous ? seen : std::nullopt;
}

TEST(MainWindowAppDesktopTest, RecordButtonRecordsAndTheResultCardShowsTheText) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  testing::desktopTestApplication();

  testing::TempDir home;
  std::filesystem::create_directories(home.path() / ".voxlet" / "models");
  ASSERT_TRUE(testing::writeWhisperModel(home.path() / ".voxlet" / "models" / "ggml-large-v3-turbo.bin"));
  const auto speech = home.path() / "speech.wav";
  ASSERT_TRUE(testing::writeSpeechWav(speech, "hello world this is a test"));

  testing::VoxletAppProcess voxlet;
  ASSERT_TRUE(voxlet.start(home.path()));
  ASSERT_TRUE(voxlet.waitFor("loaded successfully")) << voxlet.log();
  auto start = settledButton(kAccent, 150);
  QGuiApplication::primaryScreen()->grabWindow(0).save(QStringLiteral(VOXLET_BINARY_DIR "/main_window_app_idle.png"));
  ASSERT_TRUE(start) << "no Start Recording button on the screen";
  clickAt(*start);
  ASSERT_TRUE(voxlet.waitFor("Session started")) << voxlet.log();
  // A monitor carries only the audio played after the capture stream connected.
  ASSERT_TRUE(voxlet.waitForCaptureStream()) << voxlet.log();
  auto play = Process::run({"paplay", "-d", "mic_feed", speech.string()});
  ASSERT_TRUE(play.ok() && play->exitCode == 0);
  QThread::msleep(300);
  QGuiApplication::primaryScreen()->grabWindow(0).save(QStringLiteral(VOXLET_BINARY_DIR "/main_window_app_recording.png"));
  auto stop = settledButton(kRecording, 150);
  ASSERT_TRUE(stop) << "no Stop Recording button on the screen";
  clickAt(*stop);

  ASSERT_TRUE(voxlet.waitFor(">>> PASTE RAW (transform via Right Alt): ", std::chrono::seconds(120)))
      << voxlet.log();
  const auto dictated = testing::completedDictation(voxlet, home.path());
  ASSERT_TRUE(dictated) << voxlet.log();
  const std::string text = *dictated;
  std::cerr << "transcribed: \"" << text << "\"\n";
  ASSERT_FALSE(text.empty());

  // The result card: "New Recording" in the accent colour below the editor.
  std::optional<QPoint> again;
  EXPECT_TRUE(testing::pumpUntil([&] { return (again = findFilledButton(kAccent, 110)).has_value(); },
                                 std::chrono::seconds(20)))
      << "no New Recording button on the screen";
  testing::pumpUntil([] { return false; }, std::chrono::milliseconds(1500));  // the card finishes painting
  const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
  shot.save(QStringLiteral(VOXLET_BINARY_DIR "/main_window_app_result.png"));
  ASSERT_TRUE(again);
  // The editor above the buttons holds the text: dark glyph pixels there.
  int glyphs = 0;
  for (int y = again->y() - 220; y < again->y() - 40; ++y)
    for (int x = again->x() - 260; x < again->x() + 200; ++x)
      if (shot.rect().contains(x, y) && near(shot.pixelColor(x, y), kTextPrimary, 90)) ++glyphs;
  EXPECT_GT(glyphs, 40) << "the result editor looks empty";
  EXPECT_EQ(voxlet.terminate(), 0) << voxlet.log();

  testing::VirtualTimeExecutor virtualMain;
  HistoryStore history(virtualMain, home.path() / ".voxlet" / "history.sqlite", &virtualMain);
  ASSERT_EQ(history.records().get().size(), 1u);
  EXPECT_EQ(history.records().get().front()->status, TranscriptionStatus::completed);
  EXPECT_EQ(history.records().get().front()->correctedText, text);
}

TEST(MainWindowAppDesktopTest, ADictationFromTheWindowsOwnButtonPastesNowhere) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  testing::desktopTestApplication();

  testing::TempDir home;
  std::filesystem::create_directories(home.path() / ".voxlet" / "models");
  ASSERT_TRUE(testing::writeWhisperModel(home.path() / ".voxlet" / "models" / "ggml-large-v3-turbo.bin"));
  const auto speech = home.path() / "speech.wav";
  ASSERT_TRUE(testing::writeSpeechWav(speech, "hello world this is a test"));

  // Another application with a text field, behind Voxlet's window: where a
  // paste would go if Voxlet sent one to anything but itself.
  testing::DesktopTargetApp target;
  ASSERT_TRUE(target.start("lineedit"));
  testing::VoxletAppProcess voxlet;
  ASSERT_TRUE(voxlet.start(home.path()));
  ASSERT_TRUE(voxlet.waitFor("loaded successfully")) << voxlet.log();
  auto start = settledButton(kAccent, 150);
  ASSERT_TRUE(start) << "no Start Recording button on the screen";
  clickAt(*start);  // the click also gives Voxlet's window the focus
  ASSERT_TRUE(voxlet.waitFor("Session started")) << voxlet.log();
  // A monitor carries only the audio played after the capture stream connected.
  ASSERT_TRUE(voxlet.waitForCaptureStream()) << voxlet.log();
  auto play = Process::run({"paplay", "-d", "mic_feed", speech.string()});
  ASSERT_TRUE(play.ok() && play->exitCode == 0);
  QThread::msleep(300);
  auto stop = settledButton(kRecording, 150);
  ASSERT_TRUE(stop) << "no Stop Recording button on the screen";
  clickAt(*stop);

  ASSERT_TRUE(voxlet.waitFor(">>> PASTE RAW (transform via Right Alt): ", std::chrono::seconds(120)))
      << voxlet.log();
  const auto dictated = testing::completedDictation(voxlet, home.path());
  ASSERT_TRUE(dictated) << voxlet.log();
  const std::string text = *dictated;
  ASSERT_FALSE(text.empty());
  EXPECT_TRUE(voxlet.waitFor("Voxlet is frontmost: result left on the clipboard, not pasted",
                             std::chrono::seconds(10)))
      << voxlet.log();

  // The result card came up, and the window still takes clicks: its New
  // Recording button starts the next recording at once.
  std::optional<QPoint> again;
  ASSERT_TRUE(testing::pumpUntil([&] { return (again = findFilledButton(kAccent, 110)).has_value(); },
                                 std::chrono::seconds(20)))
      << "no New Recording button on the screen";
  auto clipboard = Process::run({"xclip", "-selection", "clipboard", "-o"});
  ASSERT_TRUE(clipboard.ok());
  EXPECT_EQ(clipboard->standardOutput, text);
  EXPECT_FALSE(target.lastText().has_value()) << "pasted into the other application: " << *target.lastText();

  const size_t before = voxlet.log().size();
  clickAt(*again);
  EXPECT_TRUE(voxlet.waitFor("Session started", std::chrono::seconds(10), before)) << voxlet.log();
  EXPECT_EQ(voxlet.terminate(), 0) << voxlet.log();
  EXPECT_FALSE(target.lastText().has_value()) << "pasted into the other application: " << *target.lastText();
}

}  // namespace
}  // namespace voxlet
