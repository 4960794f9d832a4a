// Clear All in the history sheet of the real application (driven over the
// accessibility bus): it asks first, a refusal keeps everything, and once
// confirmed every transcription and every recorded WAV file is gone.

#include <gtest/gtest.h>

#include <QApplication>
#include <fstream>

#include "audio/audio_saving_service.h"
#include "core/history_store.h"
#include "support/atspi_tree.h"
#include "support/desktop_target_app.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"
#include "support/voxlet_app_process.h"

namespace voxlet {
namespace {

using namespace testing::atspi;
namespace fs = std::filesystem;

size_t historyRows(const fs::path& db) {
  testing::VirtualTimeExecutor main;
  HistoryStore store(main, db, &main);
  return store.records().get().size();
}

size_t wavFiles(const fs::path& folder) {
  size_t count = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    count += it->path().extension() == ".wav";
  return count;
}

TEST(HistoryClearAllDesktopTest, ClearAllAsksThenRemovesEveryRecordAndRecording) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  ::setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
  ASSERT_GE(atspi_init(), 0);  // 1: already set up by an earlier test of this process
  testing::desktopTestApplication();
  testing::TempDir home;
  const fs::path voxletDir = home.path() / ".voxlet";
  const fs::path mic = voxletDir / "audio" / "mic";
  fs::create_directories(mic);
  const WallTime start = std::chrono::system_clock::now() - std::chrono::hours(2);
  {
    testing::VirtualTimeExecutor main;
    HistoryStore store(main, voxletDir / "history.sqlite", &main);
    for (int i = 0; i < 2; ++i) {
      TranscriptionRecord record;
      record.id = Uuid::random();
      record.timestamp = start + std::chrono::minutes(i);
      record.duration = 3;
      record.correctedText = record.originalText = "dictation " + std::to_string(i);
      store.addRecord(record);
      std::ofstream(mic / (AudioSavingService::fileStem(record.timestamp + std::chrono::seconds(4)) + ".wav")) << "RIFF";
    }
    std::ofstream(mic / (AudioSavingService::fileStem(start - std::chrono::hours(30)) + ".wav")) << "RIFF";
  }
  ASSERT_EQ(historyRows(voxletDir / "history.sqlite"), 2u);
  ASSERT_EQ(wavFiles(mic), 3u);

  testing::VoxletAppProcess voxlet;
  ASSERT_TRUE(voxlet.start(home.path()));
  ASSERT_TRUE(voxlet.waitFor("Loaded 2 records")) << voxlet.log();
  Node app = application();
  ASSERT_TRUE(app) << "the application is not on the accessibility bus";
  Node historyButton = named(app.get(), "History");
  ASSERT_TRUE(historyButton) << dump(app.get());
  ASSERT_TRUE(press(historyButton.get()));
  Node sheet = window(app.get(), "History");
  ASSERT_TRUE(sheet) << dump(app.get());

  // Refused: nothing changes.
  Node clearAll = named(sheet.get(), "Clear All");
  ASSERT_TRUE(clearAll) << dump(sheet.get());
  ASSERT_TRUE(press(clearAll.get()));
  Node question = window(app.get(), "Clear all history?");
  ASSERT_TRUE(question) << dump(app.get());
  Node cancel = named(question.get(), "Cancel");
  ASSERT_TRUE(cancel) << dump(question.get());
  ASSERT_TRUE(press(cancel.get()));
  for (int i = 0; i < 100 && window(app.get(), "Clear all history?", std::chrono::seconds(0)); ++i) QThread::msleep(100);
  ASSERT_FALSE(window(app.get(), "Clear all history?", std::chrono::seconds(0))) << dump(app.get());
  EXPECT_EQ(historyRows(voxletDir / "history.sqlite"), 2u);
  EXPECT_EQ(wavFiles(mic), 3u);

  // Confirmed: the rows and every recording go.
  ASSERT_TRUE(press(clearAll.get()));
  question = window(app.get(), "Clear all history?");
  ASSERT_TRUE(question) << dump(app.get());
  Node confirm = named(question.get(), "Clear All");
  ASSERT_TRUE(confirm) << dump(question.get());
  ASSERT_TRUE(press(confirm.get()));
  for (int i = 0; i < 200 && (wavFiles(mic) > 0 || historyRows(voxletDir / "history.sqlite") > 0); ++i)
    QThread::msleep(100);
  EXPECT_EQ(historyRows(voxletDir / "history.sqlite"), 0u);
  EXPECT_EQ(wavFiles(mic), 0u);
  EXPECT_TRUE(label(sheet.get(), "No transcriptions yet")) << dump(sheet.get());
  EXPECT_EQ(voxlet.terminate(), 0) << voxlet.log();
}

}  // namespace
}  // namespace voxlet
