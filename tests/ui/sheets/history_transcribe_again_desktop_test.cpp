// Transcribe again in the history sheet of the real application: a run that
// quit mid-transcription left its row in progress and its speech on disk; the
// next start shows the row as cancelled with a Transcribe again button, and
// a click on it (XTest, at the button found on screen) fills that row with
// the generated Whisper model's text, without pasting anything.

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>

#include "audio/audio_saving_service.h"
#include "audio/wav_reader.h"
#include "audio/wav_writer.h"
#include "core/history_store.h"
#include "support/atspi_tree.h"
#include "support/desktop_target_app.h"
#include "support/spoken_wav.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"
#include "support/voxlet_app_process.h"
#include "support/whisper_model_generator.h"
#include "support/pointer_click.h"

namespace voxlet {
namespace {

using namespace testing::atspi;
namespace fs = std::filesystem;

const QColor kAccent(0x7D, 0xBD, 0xB3);  // the theme's accent: the button's fill

TranscriptionRecordPtr storedRow(const fs::path& db) {
  testing::VirtualTimeExecutor main;
  HistoryStore store(main, db, &main);
  const auto& rows = store.records().get();
  return rows.empty() ? nullptr : rows.front();
}

// The middle of the widest run of the accent colour inside `area` of the
// screen, at least `minimum` pixels long: the filled pill of the button.
std::optional<QPoint> accentPill(const QRect& area, int minimum) {
  const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
  const QRect r = area.intersected(shot.rect());
  int best = 0;
  std::optional<QPoint> at;
  for (int y = r.top(); y <= r.bottom(); ++y) {
    int run = 0;
    for (int x = r.left(); x <= r.right() + 1; ++x) {
      const QColor c = x <= r.right() ? shot.pixelColor(x, y) : QColor(0, 0, 0);
      if (std::abs(c.red() - kAccent.red()) + std::abs(c.green() - kAccent.green()) +
              std::abs(c.blue() - kAccent.blue()) < 24) {
        ++run;
        continue;
      }
      if (run >= minimum && run > best) {
        best = run;
        at = QPoint(x - run / 2, y);
      }
      run = 0;
    }
  }
  return at;
}

TEST(HistoryTranscribeAgainDesktopTest, ACancelledRowGetsItsTextFromTheKeptAudio) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  ::setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
  ASSERT_GE(atspi_init(), 0);  // 1: already set up by an earlier test of this process
  testing::desktopTestApplication();

  testing::TempDir home;
  const fs::path voxletDir = home.path() / ".voxlet";
  const fs::path mic = voxletDir / "audio" / "mic";
  fs::create_directories(voxletDir / "models");
  fs::create_directories(mic);
  ASSERT_TRUE(testing::writeWhisperModel(voxletDir / "models" / "ggml-large-v3-turbo.bin"));

  // What the quit left behind: the row in progress and the speech the
  // recorder kept, dated as the saving service dates it.
  const WallTime start = std::chrono::system_clock::now() - std::chrono::hours(2);
  const fs::path spoken = home.path() / "spoken.wav";
  ASSERT_TRUE(testing::speakToWav("please transcribe this recording again", "en", 0.2, spoken).ok());
  auto speech = readWAV(spoken);
  ASSERT_TRUE(speech.ok()) << speech.error().message;
  ASSERT_TRUE(writeWAV(speech->samples, 16000, mic / (AudioSavingService::fileStem(start + std::chrono::seconds(4)) + ".wav")).ok());
  TranscriptionRecord row;
  row.id = Uuid::random();
  row.timestamp = start;
  row.duration = 3;
  row.status = TranscriptionStatus::inProgress;
  {
    testing::VirtualTimeExecutor main;
    HistoryStore store(main, voxletDir / "history.sqlite", &main);
    store.addRecord(row);
  }

  testing::VoxletAppProcess voxlet;
  ASSERT_TRUE(voxlet.start(home.path()));
  ASSERT_TRUE(voxlet.waitFor("Marked 1 interrupted records as cancelled")) << voxlet.log();
  ASSERT_TRUE(voxlet.waitFor("loaded successfully")) << voxlet.log();
  ASSERT_EQ(storedRow(voxletDir / "history.sqlite")->status, TranscriptionStatus::cancelled);

  Node app = application();
  ASSERT_TRUE(app) << "the application is not on the accessibility bus";
  Node historyButton = named(app.get(), "History");
  ASSERT_TRUE(historyButton) << dump(app.get());
  ASSERT_TRUE(press(historyButton.get()));
  Node sheet = window(app.get(), "History");
  ASSERT_TRUE(sheet) << dump(app.get());
  // Shown and painted: the button is found at the same place twice running
  // (the window manager may still move the sheet). The Done button is accent
  // too, but narrower than "Transcribe again".
  QRect area;
  std::optional<QPoint> button;
  waitUntil([&] {
    const QRect box = screenBox(sheet.get());
    const auto pill = box.isEmpty() ? std::nullopt : accentPill(box.adjusted(0, 80, 0, 0), 90);
    const bool settled = pill && box == area && pill == button;
    area = box;
    button = pill;
    return settled;
  });
  ASSERT_FALSE(area.isEmpty());
  QGuiApplication::primaryScreen()->grabWindow(0).copy(area).save(
      QStringLiteral(VOXLET_BINARY_DIR "/history_transcribe_again_before.png"));
  ASSERT_TRUE(button) << "no Transcribe again button in the history sheet at " << area.x() << "," << area.y();
  testing::clickAt(*button);

  ASSERT_TRUE(voxlet.waitFor("Transcribed again: ", std::chrono::seconds(120))) << voxlet.log();
  TranscriptionRecordPtr done;
  for (int i = 0; i < 100; ++i) {
    done = storedRow(voxletDir / "history.sqlite");
    if (done && done->status == TranscriptionStatus::completed) break;
    QThread::msleep(100);
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(done->id, row.id);
  EXPECT_EQ(done->status, TranscriptionStatus::completed);
  EXPECT_FALSE(done->correctedText.empty());
  std::cerr << "transcribed again: \"" << done->correctedText << "\"\n";
  EXPECT_EQ(voxlet.log().find(">>> PASTE RAW"), std::string::npos) << voxlet.log();
  QThread::msleep(500);
  QGuiApplication::primaryScreen()->grabWindow(0).copy(area).save(
      QStringLiteral(VOXLET_BINARY_DIR "/history_transcribe_again_after.png"));
  EXPECT_EQ(voxlet.terminate(), 0) << voxlet.log();
}

}  // namespace
}  // namespace voxlet
