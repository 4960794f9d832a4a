// The whole road on a Wayland session: run inside
// `scripts/desktop-session.sh --wayland` (headless sway); skipped elsewhere.
// The voxlet binary runs as a native Wayland client with a private home
// holding a generated Whisper model. The record key is what a sway user
// binds: `bindsym --release Super_R exec voxlet --toggle`; a lone Right Super
// tap from a virtual keyboard (wtype) starts the recording through it, and a
// `voxlet --toggle` run by hand stops it. espeak-ng speech goes into the
// virtual microphone; the transcription goes on the clipboard through
// wlr-data-control and is pasted by the virtual keyboard into a native Wayland
// line edit of another process, and it is the completed history row.

#include <gtest/gtest.h>

#include <QProcess>
#include <QThread>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>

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

// The command a binding runs as sway's user, who may not reach into this
// build tree (a clone in a private folder): links to the binary and its
// shared libraries in the session's folder for the compositor.
std::optional<std::string> voxletForTheCompositor() {
  const char* shared = std::getenv("VOXLET_COMPOSITOR_DIR");
  if (!shared) return std::nullopt;
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(shared) / "voxlet", libraries = dir / "lib";
  std::error_code error;
  fs::create_directories(libraries, error);
  const auto place = [&](const fs::path& from, const fs::path& to) {
    fs::remove(to, error);
    fs::create_hard_link(from, to, error);
    if (error) fs::copy_file(from, to, error);  // another file system
    return !error;
  };
  if (!place(testing::binaryDir() / "src" / "voxlet", dir / "voxlet")) return std::nullopt;
  for (const auto& entry : fs::directory_iterator(testing::binaryDir() / "lib", error))
    if (entry.is_regular_file() && !place(entry.path(), libraries / entry.path().filename())) return std::nullopt;
  return "env LD_LIBRARY_PATH=" + libraries.string() + " " + (dir / "voxlet").string();
}

// What another Wayland client reads from the clipboard (wl-paste).
std::optional<std::string> clipboardText() {
  auto paste = Process::run({"wl-paste", "--no-newline", "--type", "text/plain"});
  if (!paste.ok() || paste->exitCode != 0) return std::nullopt;
  return paste->standardOutput;
}

TEST(WaylandDictationRoadDesktopTest, CompositorBoundTapAndToggleCommandPasteTheTranscription) {
  if (!std::getenv("WAYLAND_DISPLAY") || !std::getenv("SWAYSOCK"))
    GTEST_SKIP() << "needs desktop-session.sh --wayland";
  static int argc = 1;
  static char name[] = "wayland-road-test";
  static char* argv[] = {name, nullptr};
  QApplication qt(argc, argv);

  testing::TempDir home;
  std::filesystem::create_directories(home.path() / ".voxlet" / "models");
  ASSERT_TRUE(testing::writeWhisperModel(home.path() / ".voxlet" / "models" / "ggml-large-v3-turbo.bin"));
  const auto speech = home.path() / "speech.wav";
  ASSERT_TRUE(testing::writeSpeechWav(speech, "hello world this is a test"));

  // The binding as a user writes it; sway runs it as its own user, with the
  // session bus the running Voxlet serves.
  const std::string voxletBinary = (testing::binaryDir() / "src" / "voxlet").string();
  const auto bound = voxletForTheCompositor();
  ASSERT_TRUE(bound) << "no folder for the compositor's user (VOXLET_COMPOSITOR_DIR)";
  auto bind = Process::run({"swaymsg", "bindsym --release Super_R exec " + *bound + " --toggle"});
  ASSERT_TRUE(bind.ok() && bind->exitCode == 0) << (bind.ok() ? bind->standardOutput : bind.error().message);

  testing::VoxletAppProcess voxlet;
  ASSERT_TRUE(voxlet.start(home.path()));
  ASSERT_TRUE(voxlet.waitFor("Clipboard: wlr-data-control")) << voxlet.log();
  ASSERT_TRUE(voxlet.waitFor("Paste keys: virtual-keyboard")) << voxlet.log();
  ASSERT_TRUE(voxlet.waitFor("Frontmost application: sway IPC")) << voxlet.log();
  ASSERT_TRUE(voxlet.waitFor("loaded successfully")) << voxlet.log();
  // Voxlet's window comes up half a second after the start, maybe after the
  // model loaded; the shortcut set-up half a second later leaves it mapped.
  ASSERT_TRUE(voxlet.waitFor("Found main window")) << voxlet.log();
  voxlet.waitFor("setupShortcutIfNeeded", std::chrono::seconds(5));

  // The target opens after Voxlet's window, so it has the focus.
  testing::DesktopTargetApp target;
  ASSERT_TRUE(target.start("lineedit"));

  // The user's keyboard: it taps Right Super and stays plugged in.
  QProcess keyboard;
  keyboard.start(QStringLiteral("wtype"), {QStringLiteral("-k"), QStringLiteral("Super_R"), QStringLiteral("-s"),
                                           QStringLiteral("600000")});
  ASSERT_TRUE(keyboard.waitForStarted(5000));
  ASSERT_TRUE(voxlet.waitFor("Session started")) << voxlet.log();
  // A monitor carries only the audio played after the capture stream connected.
  ASSERT_TRUE(voxlet.waitForCaptureStream()) << voxlet.log();
  auto play = Process::run({"paplay", "-d", "mic_feed", speech.string()});
  ASSERT_TRUE(play.ok() && play->exitCode == 0);
  QThread::msleep(300);
  auto toggle = Process::run({voxletBinary, "--toggle"});
  ASSERT_TRUE(toggle.ok() && toggle->exitCode == 0)
      << (toggle.ok() ? toggle->standardError : toggle.error().message) << "exit " << voxlet.terminate() << "\n" << voxlet.log();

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
  // The clipboard write reached the compositor: another client reads it
  // while Voxlet serves it.
  EXPECT_EQ(clipboardText(), text);
  EXPECT_EQ(voxlet.terminate(), 0) << voxlet.log();
  EXPECT_TRUE(inserted) << "pasted: " << target.lastText().value_or("<nothing>") << "\n" << voxlet.log();
  keyboard.kill();
  keyboard.waitForFinished(3000);

  testing::VirtualTimeExecutor main;
  HistoryStore history(main, home.path() / ".voxlet" / "history.sqlite", &main);
  ASSERT_EQ(history.records().get().size(), 1u);
  EXPECT_EQ(history.records().get().front()->status, TranscriptionStatus::completed);
  EXPECT_EQ(history.records().get().front()->correctedText, text);
}

}  // namespace
}  // namespace voxlet
