// Quitting while Whisper transcribes: the real binary with a model big enough
// that the transcription is still running when SIGTERM arrives. The process
// must end the transcription, cancel its history row and exit 0 (it used to
// die inside whisper.cpp while the process tore down around it).

#include <gtest/gtest.h>

#include <QApplication>
#include <QThread>

#include "core/history_store.h"
#include "support/desktop_target_app.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"
#include "support/voxlet_app_process.h"
#include "support/whisper_model_generator.h"

namespace voxlet {
namespace {

TEST(QuitDuringTranscriptionDesktopTest, SigtermEndsTheTranscriptionCancelsTheRowAndExitsZero) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  testing::desktopTestApplication();

  testing::TempDir home;
  std::filesystem::create_directories(home.path() / ".voxlet" / "models");
  ASSERT_TRUE(testing::writeWhisperModel(home.path() / ".voxlet" / "models" / "ggml-large-v3-turbo.bin",
                                         testing::WhisperModelShape::tinyEnShape()));
  const auto speech = home.path() / "speech.wav";
  ASSERT_TRUE(testing::writeSpeechWav(speech, "this recording is still being transcribed when the app quits"));

  testing::VoxletAppProcess voxlet;
  ASSERT_TRUE(voxlet.start(home.path()));
  ASSERT_TRUE(voxlet.waitFor("Shortcuts registered")) << voxlet.log();
  ASSERT_TRUE(voxlet.waitFor("loaded successfully")) << voxlet.log();

  testing::tapKey("Super_R");
  ASSERT_TRUE(voxlet.waitFor("Session started")) << voxlet.log();
  // A monitor carries only the audio played after the capture stream connected.
  ASSERT_TRUE(voxlet.waitForCaptureStream()) << voxlet.log();
  auto play = Process::run({"paplay", "-d", "mic_feed", speech.string()});
  ASSERT_TRUE(play.ok() && play->exitCode == 0);
  QThread::msleep(300);
  testing::tapKey("Super_R");

  // The line logged just before the whole recording goes to Whisper.
  ASSERT_TRUE(voxlet.waitFor("[VAD] VAD filtered: ")) << voxlet.log();
  ASSERT_EQ(voxlet.log().find(">>> PASTE RAW"), std::string::npos) << "transcribed before the quit: " << voxlet.log();
  EXPECT_EQ(voxlet.terminate(), 0) << voxlet.log();
  EXPECT_NE(voxlet.log().find("Recording cancelled at quit"), std::string::npos) << voxlet.log();
  EXPECT_NE(voxlet.log().find("Cleanup complete"), std::string::npos) << voxlet.log();

  testing::VirtualTimeExecutor main;
  HistoryStore history(main, home.path() / ".voxlet" / "history.sqlite", &main);
  ASSERT_EQ(history.records().get().size(), 1u);
  EXPECT_EQ(history.records().get().front()->status, TranscriptionStatus::cancelled);
}

}  // namespace
}  // namespace voxlet
