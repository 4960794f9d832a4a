// The whole road in a real desktop session: the voxlet binary runs with a
// private home holding a generated Whisper model; a Right Super tap sent by
// XTest starts a recording, espeak-ng speech played into the virtual
// microphone is recorded, a second tap stops it, and the transcription lands
// in the focused line edit of another process and in the history.

#include <gtest/gtest.h>

#include <QProcess>
#include <iostream>
#include <QThread>

#include "core/history_store.h"
#include "platform/process.h"
#include "support/desktop_target_app.h"
#include "support/temp_home.h"
#include "support/test_paths.h"
#include "support/virtual_time_executor.h"
#include "support/whisper_model_generator.h"
#include "platform/linux/x11_includes.h"

namespace voxlet {
namespace {

class VoxletProcess {
 public:
  bool start(const std::filesystem::path& home) {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(home.string()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString((home / ".config").string()));
    env.remove("VOXLET_TARGET_APP");
    env.insert("ASAN_OPTIONS", "detect_leaks=0");  // toolkit libraries keep allocations until exit
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.start(QString::fromStdString((testing::binaryDir() / "src" / "voxlet").string()), {});
    return process_.waitForStarted(5000);
  }
  // Waits until the log holds `fragment`; returns the first line containing it.
  std::optional<std::string> waitFor(const std::string& fragment, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      log_ += process_.readAll().toStdString();
      if (auto at = log_.find(fragment); at != std::string::npos) {
        const auto begin = log_.rfind('\n', at);
        const auto end = log_.find('\n', at);
        return log_.substr(begin == std::string::npos ? 0 : begin + 1,
                           (end == std::string::npos ? log_.size() : end) - (begin == std::string::npos ? 0 : begin + 1));
      }
      if (std::chrono::steady_clock::now() > deadline || process_.state() == QProcess::NotRunning) return std::nullopt;
      process_.waitForReadyRead(200);
    }
  }
  int terminate() {
    process_.terminate();
    if (!process_.waitForFinished(10000)) {
      process_.kill();
      process_.waitForFinished(3000);
      return -1;
    }
    log_ += process_.readAll().toStdString();
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
  }
  const std::string& log() const { return log_; }

 private:
  QProcess process_;
  std::string log_;
};

void tapRightSuper() {
  ::Display* d = XOpenDisplay(nullptr);
  const auto code = XKeysymToKeycode(d, XStringToKeysym("Super_R"));
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  XFlush(d);
  XCloseDisplay(d);
}

TEST(DictationRoadDesktopTest, TapRecordTapPastesTheTranscription) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  static int argc = 1;
  static char name[] = "road-test";
  static char* argv[] = {name, nullptr};
  QApplication qt(argc, argv);

  testing::TempDir home;
  std::filesystem::create_directories(home.path() / ".voxlet" / "models");
  ASSERT_TRUE(testing::writeWhisperModel(home.path() / ".voxlet" / "models" / "ggml-large-v3-turbo.bin"));
  const auto speech = home.path() / "speech.wav";
  {
    auto say = Process::run({"espeak-ng", "-w", (home.path() / "raw.wav").string(), "hello world this is a test"});
    ASSERT_TRUE(say.ok() && say->exitCode == 0);
    auto conv = Process::run({"sox", (home.path() / "raw.wav").string(), "-r", "16000", "-c", "1", "-b", "16",
                              speech.string(), "vol", "0.9"});
    ASSERT_TRUE(conv.ok() && conv->exitCode == 0);
  }

  VoxletProcess voxlet;
  ASSERT_TRUE(voxlet.start(home.path()));
  ASSERT_TRUE(voxlet.waitFor("Shortcuts registered")) << voxlet.log();
  ASSERT_TRUE(voxlet.waitFor("loaded successfully")) << voxlet.log();

  // The target opens after Voxlet's window, so it has the focus.
  testing::DesktopTargetApp target;
  ASSERT_TRUE(target.start("lineedit"));

  tapRightSuper();
  ASSERT_TRUE(voxlet.waitFor("Session started")) << voxlet.log();
  QThread::msleep(500);  // the capture stream connects; a monitor carries only later audio
  auto play = Process::run({"paplay", "-d", "mic_feed", speech.string()});
  ASSERT_TRUE(play.ok() && play->exitCode == 0);
  QThread::msleep(300);
  tapRightSuper();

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
