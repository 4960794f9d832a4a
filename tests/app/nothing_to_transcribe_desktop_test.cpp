// A new user's offline first start with no speech model and no cloud address:
// the window offers the download instead of an error, and a record-key tap
// is refused with the reason (the panel, the popover and the window say it)
// instead of recording speech nobody can transcribe.

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QThread>
#include <fstream>

#include "app/transcriber_availability.h"
#include "core/history_store.h"
#include "support/closed_loopback_port.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"
#include "support/voxlet_app_process.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;

TEST(NothingToTranscribeDesktopTest, ARecordTapIsRefusedWithTheReasonAndNothingIsRecorded) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  static int argc = 1;
  static char name[] = "nothing-to-transcribe-test";
  static char* argv[] = {name, nullptr};
  QApplication qt(argc, argv);

  testing::TempDir home;
  // Offline: the hub answers nothing, and no cloud address is set.
  fs::create_directories(home.path() / ".config" / "voxlet");
  std::ofstream(home.path() / ".config" / "voxlet" / "defaults.json")
      << "{\"modelHubBaseURL\": \"http://127.0.0.1:" << testing::closedLoopbackPort() << "\"}";

  testing::VoxletAppProcess voxlet;
  ASSERT_TRUE(voxlet.start(home.path()));
  ASSERT_TRUE(voxlet.waitFor("Shortcuts registered")) << voxlet.log();
  ASSERT_TRUE(voxlet.waitFor("Whisper download failed")) << voxlet.log();
  ASSERT_TRUE(voxlet.waitFor("Failed to load local model")) << voxlet.log();
  ASSERT_TRUE(voxlet.waitFor("Status item shown")) << voxlet.log();
  QThread::msleep(500);
  QGuiApplication::primaryScreen()->grabWindow(0).save(QStringLiteral(VOXLET_BINARY_DIR "/first_start_offline.png"));

  testing::tapKey("Super_R");
  auto refused = voxlet.waitFor("Recording failed to start: ");
  ASSERT_TRUE(refused) << voxlet.log();
  EXPECT_NE(refused->find(kNoTranscriberAuto), std::string::npos) << *refused;
  QThread::msleep(800);  // the panel shows the reason
  QGuiApplication::primaryScreen()->grabWindow(0).save(QStringLiteral(VOXLET_BINARY_DIR "/record_tap_refused.png"));
  EXPECT_EQ(voxlet.log().find("Session started"), std::string::npos) << voxlet.log();
  EXPECT_EQ(voxlet.terminate(), 0) << voxlet.log();

  // Nothing was recorded: no history row, no kept audio.
  testing::VirtualTimeExecutor main;
  HistoryStore history(main, home.path() / ".voxlet" / "history.sqlite", &main);
  EXPECT_TRUE(history.records().get().empty());
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(home.path() / ".voxlet" / "audio" / "mic", ec) ||
              fs::is_empty(home.path() / ".voxlet" / "audio" / "mic", ec));
}

}  // namespace
}  // namespace voxlet
