// A recording the process never got to end: the real binary recording speech
// played into the virtual microphone is killed (SIGKILL, as the out-of-memory
// killer or a crash ends it), or loses its Wayland compositor (Qt's Wayland
// plugin then ends the process). What it recorded is on disk by then, and
// the next start keeps it with the row, which says what happened, for
// Transcribe again.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "app/history_audio.h"
#include "audio/live_recording_file.h"
#include "audio/wav_reader.h"
#include "core/history_store.h"
#include "support/desktop_target_app.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"
#include "support/voxlet_app_process.h"
#include "support/whisper_model_generator.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;

constexpr double kSpeechSeconds = 4.0;

class AbruptEnd {
 public:
  void SetUp() {
    fs::create_directories(home_.path() / ".voxlet" / "models");
    ASSERT_TRUE(testing::writeWhisperModel(home_.path() / ".voxlet" / "models" / "ggml-large-v3-turbo.bin"));
    speech_ = home_.path() / "speech.wav";
    ASSERT_TRUE(testing::writeSpeechWav(speech_, "this dictation is still being recorded when the app goes away",
                                        kSpeechSeconds));
  }

  fs::path micDir() const { return home_.path() / ".voxlet" / "audio" / "mic"; }

  // The live file of the running recording, once it holds `seconds`.
  std::optional<fs::path> liveFileHolding(double seconds) {
    std::optional<fs::path> found;
    testing::pumpUntil(
        [&] {
          std::error_code ec;
          for (fs::directory_iterator it(micDir(), ec), end; !ec && it != end; it.increment(ec))
            if (LiveRecordingFile::recordOf(it->path()) &&
                fs::file_size(it->path(), ec) >= 44 + static_cast<uintmax_t>(seconds * 32000))
              found = it->path();
          return found.has_value();
        },
        std::chrono::seconds(30));
    return found;
  }

  // Records the speech with `voxlet` until at least `seconds` of it are in
  // the live file.
  void recordSpeech(testing::VoxletAppProcess& voxlet, double seconds) {
    ASSERT_TRUE(voxlet.waitFor("loaded successfully")) << voxlet.log();
    auto toggle = Process::run({(testing::binaryDir() / "src" / "voxlet").string(), "--toggle"});
    ASSERT_TRUE(toggle.ok() && toggle->exitCode == 0) << voxlet.log();
    ASSERT_TRUE(voxlet.waitFor("Session started")) << voxlet.log();
    ASSERT_TRUE(voxlet.waitForCaptureStream()) << voxlet.log();
    auto play = Process::run({"paplay", "-d", "mic_feed", speech_.string()});
    ASSERT_TRUE(play.ok() && play->exitCode == 0);
    const auto live = liveFileHolding(seconds);
    ASSERT_TRUE(live) << "no live file with " << seconds << " s\n" << voxlet.log();
    struct stat st {};
    ASSERT_EQ(::stat(live->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  // The next start: the row is cancelled with the reason, as long as the
  // audio kept, and that audio is the speech.
  void expectTheNextStartKeepsTheRecording(double seconds, const std::vector<std::pair<QString, QString>>& set = {},
                                           const std::vector<QString>& unset = {}) {
    testing::VoxletAppProcess next;
    ASSERT_TRUE(next.start(home_.path(), unset, set));
    EXPECT_TRUE(next.waitFor("Marked 1 interrupted records as cancelled")) << next.log();
    EXPECT_TRUE(next.waitFor("s of an interrupted recording in")) << next.log();
    EXPECT_TRUE(next.waitFor("[History] Updated status to cancelled")) << next.log();
    EXPECT_EQ(next.terminate(), 0) << next.log();

    testing::VirtualTimeExecutor main;
    HistoryStore history(main, home_.path() / ".voxlet" / "history.sqlite", &main);
    const auto records = history.records().get();
    ASSERT_EQ(records.size(), 1u);
    const TranscriptionRecord& row = *records.front();
    EXPECT_EQ(row.status, TranscriptionStatus::cancelled);
    EXPECT_EQ(row.failureReason, "Voxlet ended during this recording");
    EXPECT_GE(row.duration, seconds);
    const auto files = historyRecordingAudio({micDir()}, records, row.id);
    ASSERT_FALSE(files.empty()) << "no audio kept with the row";
    double kept = 0, energy = 0;
    for (const auto& file : files) {
      auto audio = readWAV(file);
      ASSERT_TRUE(audio.ok()) << audio.error().message;
      kept = std::max(kept, static_cast<double>(audio->samples.size()) / 16000.0);
      for (float s : audio->samples) energy += static_cast<double>(s) * s;
      EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_GE(kept, seconds);
    EXPECT_GT(energy, 10.0) << "the kept audio is silence, not the speech";
    // Nothing hidden is left behind.
    for (const auto& entry : fs::directory_iterator(micDir()))
      EXPECT_FALSE(LiveRecordingFile::recordOf(entry.path())) << entry.path();
  }

  const fs::path& home() const { return home_.path(); }

 private:
  testing::TempDir home_;
  fs::path speech_;
};

TEST(AbruptEndDesktopTest, AKilledRecordingKeepsItsAudioForTheNextStart) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  testing::desktopTestApplication();
  AbruptEnd f;
  ASSERT_NO_FATAL_FAILURE(f.SetUp());
  testing::VoxletAppProcess voxlet;
  ASSERT_TRUE(voxlet.start(f.home()));
  ASSERT_NO_FATAL_FAILURE(f.recordSpeech(voxlet, 3.0));
  voxlet.kill();
  ASSERT_EQ(voxlet.log().find("Cleanup complete"), std::string::npos) << voxlet.log();
  ASSERT_NO_FATAL_FAILURE(f.expectTheNextStartKeepsTheRecording(3.0));
}

// A headless sway of the test's own, run as its user as the session's is
// (sway refuses root); SIGKILL ends it as a crash would.
class PrivateSway {
 public:
  bool start() {
    dir_ = fs::temp_directory_path() / ("voxlet-sway-test." + std::to_string(::getpid()));
    std::error_code ec;
    fs::remove_all(dir_, ec);
    fs::create_directories(dir_ / "run");
    fs::create_directories(dir_ / "home");
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    if (::chown((dir_ / "run").c_str(), 65534, 65534) != 0 || ::chown((dir_ / "home").c_str(), 65534, 65534) != 0)
      return false;
    std::ofstream(dir_ / "sway.conf") << "output HEADLESS-1 resolution 1280x720\nxwayland disable\n";
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.start(QStringLiteral("setpriv"),
                   {"--reuid=65534", "--regid=65534", "--clear-groups", "env", "-i", "PATH=/usr/bin:/bin",
                    QString::fromStdString("HOME=" + (dir_ / "home").string()),
                    QString::fromStdString("XDG_RUNTIME_DIR=" + (dir_ / "run").string()),
                    QString::fromStdString(std::string("DBUS_SESSION_BUS_ADDRESS=") + (bus ? bus : "")),
                    "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman", "sway", "-c",
                    QString::fromStdString((dir_ / "sway.conf").string())});
    if (!process_.waitForStarted(5000)) return false;
    return testing::pumpUntil([&] { return fs::exists(socket()); }, std::chrono::seconds(20));
  }
  fs::path socket() const { return dir_ / "run" / "wayland-1"; }
  void kill() {
    process_.kill();
    process_.waitForFinished(10000);
  }
  ~PrivateSway() {
    if (process_.state() != QProcess::NotRunning) kill();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  fs::path dir_;
  QProcess process_;
};

TEST(WaylandAbruptEndDesktopTest, ACompositorThatDiesDuringARecordingLeavesItsAudioForTheNextStart) {
  if (!std::getenv("WAYLAND_DISPLAY") || !std::getenv("SWAYSOCK"))
    GTEST_SKIP() << "needs desktop-session.sh --wayland";
  testing::desktopTestApplication();
  AbruptEnd f;
  ASSERT_NO_FATAL_FAILURE(f.SetUp());
  PrivateSway sway;
  ASSERT_TRUE(sway.start()) << "the test's own sway did not come up";
  testing::VoxletAppProcess voxlet;
  ASSERT_TRUE(voxlet.start(f.home(), {QStringLiteral("SWAYSOCK")},
                           {{QStringLiteral("WAYLAND_DISPLAY"), QString::fromStdString(sway.socket().string())}}));
  ASSERT_NO_FATAL_FAILURE(f.recordSpeech(voxlet, 3.0));
  sway.kill();
  // Qt's Wayland plugin ends the process; nothing of ours runs after.
  EXPECT_TRUE(voxlet.waitForExit(std::chrono::seconds(30)).has_value()) << voxlet.log();
  EXPECT_NE(voxlet.log().find("The Wayland connection broke"), std::string::npos) << voxlet.log();
  // The session comes back (here: the session's compositor), and so does Voxlet.
  ASSERT_NO_FATAL_FAILURE(f.expectTheNextStartKeepsTheRecording(3.0));
}

}  // namespace
}  // namespace voxlet
