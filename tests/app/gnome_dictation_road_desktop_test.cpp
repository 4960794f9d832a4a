// The whole road on a GNOME Wayland session: run inside
// `scripts/desktop-session.sh --mutter` (headless mutter); skipped elsewhere.
// The voxlet binary runs as a native Wayland client with a private home
// holding a generated Whisper model. `voxlet --toggle`, as a GNOME custom
// shortcut runs it, starts and stops the recording; espeak-ng speech goes
// into the virtual microphone; the transcription goes on the clipboard and
// is pasted through GNOME's remote desktop into a native Wayland line edit
// of another process, and it is the completed history row.

#include <gtest/gtest.h>

#include <QThread>
#include <cstdlib>
#include <iostream>

#include "core/history_store.h"
#include "platform/process.h"
#include "support/desktop_target_app.h"
#include "support/dictation_history.h"
#include "support/temp_home.h"
#include "support/test_paths.h"
#include "support/virtual_time_executor.h"
#include "support/voxlet_app_process.h"
#include "support/whisper_model_generator.h"

namespace voxlet {
namespace {

TEST(GnomeDictationRoadDesktopTest, ToggleCommandRecordsAndTheRemoteDesktopPastesTheTranscription) {
  if (!std::getenv("WAYLAND_DISPLAY") || std::getenv("SWAYSOCK") ||
      !Process::run({"dbus-send", "--session", "--print-reply", "--dest=org.gnome.Mutter.RemoteDesktop",
                     "/org/gnome/Mutter/RemoteDesktop", "org.freedesktop.DBus.Peer.Ping"})
           .valueOr({})
           .exitCode == 0)
    GTEST_SKIP() << "needs desktop-session.sh --mutter";
  static int argc = 1;
  static char name[] = "gnome-road-test";
  static char* argv[] = {name, nullptr};
  QApplication qt(argc, argv);

  testing::TempDir home;
  std::filesystem::create_directories(home.path() / ".voxlet" / "models");
  ASSERT_TRUE(testing::writeWhisperModel(home.path() / ".voxlet" / "models" / "ggml-large-v3-turbo.bin"));
  const auto speech = home.path() / "speech.wav";
  ASSERT_TRUE(testing::writeSpeechWav(speech, "hello world this is a test"));

  testing::VoxletAppProcess voxlet;
  ASSERT_TRUE(voxlet.start(home.path()));
  ASSERT_TRUE(voxlet.waitFor("Clipboard: GNOME remote desktop")) << voxlet.log();
  ASSERT_TRUE(voxlet.waitFor("Paste keys: GNOME remote desktop")) << voxlet.log();
  ASSERT_TRUE(voxlet.waitFor("loaded successfully")) << voxlet.log();
  // Voxlet's window comes up half a second after the start, maybe after the
  // model loaded; the shortcut set-up half a second later leaves it mapped.
  ASSERT_TRUE(voxlet.waitFor("Found main window")) << voxlet.log();
  voxlet.waitFor("setupShortcutIfNeeded", std::chrono::seconds(5));

  // The target opens after Voxlet's window, so it has the focus.
  testing::DesktopTargetApp target;
  ASSERT_TRUE(target.start("lineedit"));

  const std::string voxletBinary = (testing::binaryDir() / "src" / "voxlet").string();
  auto start = Process::run({voxletBinary, "--toggle"});
  ASSERT_TRUE(start.ok() && start->exitCode == 0) << voxlet.log();
  ASSERT_TRUE(voxlet.waitFor("Session started")) << voxlet.log();
  // A monitor carries only the audio played after the capture stream connected.
  ASSERT_TRUE(voxlet.waitForCaptureStream()) << voxlet.log();
  auto play = Process::run({"paplay", "-d", "mic_feed", speech.string()});
  ASSERT_TRUE(play.ok() && play->exitCode == 0);
  QThread::msleep(300);
  auto stop = Process::run({voxletBinary, "--toggle"});
  ASSERT_TRUE(stop.ok() && stop->exitCode == 0) << voxlet.log();

  // The stop is a cold start of `voxlet --toggle`: on a busy machine it may
  // come after the long-recording threshold, whose road pastes too.
  ASSERT_TRUE(voxlet.waitFor("PASTE RAW", std::chrono::seconds(120)))
      << voxlet.log();
  const auto dictated = testing::completedDictation(voxlet, home.path());
  ASSERT_TRUE(dictated) << voxlet.log();
  const std::string text = *dictated;
  std::cerr << "transcribed: \"" << text << "\"\n";
  ASSERT_FALSE(text.empty()) << voxlet.log();
  const bool inserted = target.waitForText(text, std::chrono::seconds(20));
  EXPECT_EQ(voxlet.terminate(), 0) << voxlet.log();
  EXPECT_TRUE(inserted) << "pasted: " << target.lastText().value_or("<nothing>") << "\n" << voxlet.log();

  testing::VirtualTimeExecutor main;
  HistoryStore history(main, home.path() / ".voxlet" / "history.sqlite", &main);
  ASSERT_EQ(history.records().get().size(), 1u);
  EXPECT_EQ(history.records().get().front()->status, TranscriptionStatus::completed);
  EXPECT_EQ(history.records().get().front()->correctedText, text);
}

}  // namespace
}  // namespace voxlet
