// The whole road in a real desktop session: the voxlet binary runs with a
// private home holding a generated Whisper model; a Right Super tap sent by
// XTest starts a recording, espeak-ng speech played into the virtual
// microphone is recorded, a second tap stops it, and the transcription lands
// in the focused line edit of another process and in the history.

#include <gtest/gtest.h>

#include <QThread>
#include <iostream>

#include "core/history_store.h"
#include "support/desktop_target_app.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"
#include "support/voxlet_app_process.h"
#include "support/whisper_model_generator.h"

namespace voxlet {
namespace {

TEST(DictationRoadDesktopTest, TapRecordTapPastesTheTranscription) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  testing::desktopTestApplication();

  testing::TempDir home;
  std::filesystem::create_directories(home.path() / ".voxlet" / "models");
  ASSERT_TRUE(testing::writeWhisperModel(home.path() / ".voxlet" / "models" / "ggml-large-v3-turbo.bin"));
  const auto speech = home.path() / "speech.wav";
  ASSERT_TRUE(testing::writeSpeechWav(speech, "hello world this is a test"));

  testing::VoxletAppProcess voxlet;
  ASSERT_TRUE(voxlet.start(home.path()));
  ASSERT_TRUE(voxlet.waitFor("Shortcuts registered")) << voxlet.log();
  ASSERT_TRUE(voxlet.waitFor("loaded successfully")) << voxlet.log();

  // The target opens after Voxlet's window, so it has the focus.
  testing::DesktopTargetApp target;
  ASSERT_TRUE(target.start("lineedit"));

  testing::tapKey("Super_R");
  ASSERT_TRUE(voxlet.waitFor("Session started")) << voxlet.log();
  QThread::msleep(500);  // the capture stream connects; a monitor carries only later audio
  auto play = Process::run({"paplay", "-d", "mic_feed", speech.string()});
  ASSERT_TRUE(play.ok() && play->exitCode == 0);
  QThread::msleep(300);
  testing::tapKey("Super_R");

  auto pasted = voxlet.waitFor(">>> PASTE RAW (transform via Option key): ", std::chrono::seconds(120));
  ASSERT_TRUE(pasted) << voxlet.log();
  const std::string marker = ">>> PASTE RAW (transform via Option key): ";
  const std::string text = pasted->substr(pasted->find(marker) + marker.size());
  std::cerr << "transcribed: \"" << text << "\"\n";
  ASSERT_FALSE(text.empty()) << voxlet.log();
  EXPECT_TRUE(target.waitForText(text)) << "pasted: " << target.lastText().value_or("<nothing>");
  EXPECT_EQ(voxlet.terminate(), 0) << voxlet.log();

  testing::VirtualTimeExecutor main;
  HistoryStore history(main, home.path() / ".voxlet" / "history.sqlite", &main);
  ASSERT_EQ(history.records().get().size(), 1u);
  EXPECT_EQ(history.records().get().front()->status, TranscriptionStatus::completed);
  EXPECT_EQ(history.records().get().front()->correctedText, text);
}

}  // namespace
}  // namespace voxlet
