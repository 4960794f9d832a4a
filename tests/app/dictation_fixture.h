#pragma once
// One dictation of the voxlet binary in a desktop session, for the dictation
// roads and the focus and clipboard tests on X11, sway, GNOME and KDE: the
// binary with a generated Whisper model in a private home, a line edit (or
// another widget) of another process that has the keyboard, a start and a
// stop (`voxlet --toggle` as a desktop shortcut runs it, unless the test
// gives its own, such as a record key tap), espeak-ng speech into the virtual
// microphone once the app's record stream is there. What the user does during
// the recording is the test's.

#include <gtest/gtest.h>

#include <QThread>
#include <fstream>
#include <functional>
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

namespace voxlet::testing {

class Dictation {
 public:
  struct Setup {
    std::vector<QString> unset = {};  // variables of the session the app does not get
    std::string settings = {};        // the settings file's JSON; empty: none
    std::string target = "lineedit";
  };
  // How the recording starts and stops; empty: `voxlet --toggle`.
  struct Controls {
    std::function<void()> start = {};
    std::function<void()> stop = {};
  };

  // Starts Voxlet and, after its window, the target, which so has the focus.
  // Fails the test on the way.
  void start() { start(Setup{}); }
  void start(const Setup& setup) {
    std::filesystem::create_directories(home_.path() / ".voxlet" / "models");
    ASSERT_TRUE(writeWhisperModel(home_.path() / ".voxlet" / "models" / "ggml-large-v3-turbo.bin"));
    if (!setup.settings.empty()) {
      std::filesystem::create_directories(home_.path() / ".config" / "voxlet");
      std::ofstream(home_.path() / ".config" / "voxlet" / "defaults.json") << setup.settings;
    }
    speech_ = home_.path() / "speech.wav";
    ASSERT_TRUE(writeSpeechWav(speech_, "hello world this is a test"));
    ASSERT_TRUE(voxlet.start(home_.path(), setup.unset));
    ASSERT_TRUE(voxlet.waitFor("loaded successfully")) << voxlet.log();
    // Our main window is brought up half a second after the start; a
    // window manager focuses what maps last, and that must be the target.
    // The shortcut set-up half a second later leaves it time to map.
    ASSERT_TRUE(voxlet.waitFor("Found main window")) << voxlet.log();
    voxlet.waitFor("setupShortcutIfNeeded", std::chrono::seconds(5));
    ASSERT_TRUE(target.start(setup.target.c_str()));
  }

  // Records the speech; `during` runs while the recording is on. Returns the
  // transcription Voxlet pastes (empty on failure).
  std::string dictate() { return dictate([] {}, Controls{}); }
  std::string dictate(const std::function<void()>& during) { return dictate(during, Controls{}); }
  std::string dictate(const std::function<void()>& during, const Controls& controls) {
    // A later dictation looks only at its own lines.
    const size_t from = voxlet.log().size();
    controls.start ? controls.start() : toggle();
    // A monitor carries only the audio played after the capture stream connected.
    if (!voxlet.waitFor("Session started", std::chrono::seconds(60), from) || !voxlet.waitForCaptureStream()) return {};
    auto play = Process::run({"paplay", "-d", "mic_feed", speech_.string()});
    if (!play.ok() || play->exitCode != 0) return {};
    during();
    QThread::msleep(300);
    controls.stop ? controls.stop() : toggle();
    // ">>> PASTE RAW (…)", or ">>> LONG PATH PASTE RAW" once a context item
    // sent the recording down the streaming path, or a cold start of `voxlet
    // --toggle` on a busy machine came after the long-recording threshold.
    if (!voxlet.waitFor("PASTE RAW", std::chrono::seconds(120), from)) return {};
    const auto dictated = completedDictation(voxlet, home_.path(), from);
    if (!dictated) return {};
    const std::string text = *dictated;
    std::cerr << "transcribed: \"" << text << "\"\n";
    return text;
  }

  // Waits until the target's text holds `fragment`.
  bool targetHolds(const std::string& fragment, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return pumpUntil([&] { return target.lastText().value_or("").find(fragment) != std::string::npos; }, timeout);
  }

  // The history row of the dictation, once Voxlet has quit.
  void expectOneCompletedRow(const std::string& text) {
    EXPECT_EQ(voxlet.terminate(), 0) << voxlet.log();
    VirtualTimeExecutor main;
    HistoryStore history(main, home_.path() / ".voxlet" / "history.sqlite", &main);
    ASSERT_EQ(history.records().get().size(), 1u);
    EXPECT_EQ(history.records().get().front()->status, TranscriptionStatus::completed);
    EXPECT_EQ(history.records().get().front()->correctedText, text);
  }

  void toggle() {
    auto run = Process::run({(binaryDir() / "src" / "voxlet").string(), "--toggle"});
    ASSERT_TRUE(run.ok() && run->exitCode == 0) << voxlet.log();
  }

  const std::filesystem::path& home() const { return home_.path(); }

  VoxletAppProcess voxlet;
  DesktopTargetApp target;

 private:
  TempDir home_;
  std::filesystem::path speech_;
};

}  // namespace voxlet::testing
