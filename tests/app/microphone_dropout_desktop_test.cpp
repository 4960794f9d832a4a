// The microphone goes away in the middle of a dictation, as the only
// headset of a machine that drops out does: the sound server's devices are
// removed with pactl and, in the first case, put back a moment later while
// the user goes on speaking. The real binary either takes the microphone up again (the row
// and its kept recording hold the speech after the dropout) or ends the
// dictation and says the microphone went away.

#include <gtest/gtest.h>

#include <QThread>
#include <sstream>

#include "app/dictation_fixture.h"
#include "app/history_audio.h"
#include "audio/wav_reader.h"

namespace voxlet {
namespace {

// The indexes of the modules that made the session's null sinks: "mic_feed",
// whose monitor is the microphone, and "speaker", whose monitor the sound
// server would fall back on.
std::vector<std::string> sinkModules() {
  std::vector<std::string> found;
  auto modules = Process::run({"pactl", "list", "short", "modules"});
  if (!modules.ok() || modules->exitCode != 0) return found;
  std::istringstream lines(modules->standardOutput);
  for (std::string line; std::getline(lines, line);)
    if (line.find("module-null-sink") != std::string::npos) found.push_back(line.substr(0, line.find('\t')));
  return found;
}

bool pactl(const std::vector<std::string>& args) {
  std::vector<std::string> command = {"pactl"};
  command.insert(command.end(), args.begin(), args.end());
  auto run = Process::run(command);
  return run.ok() && run->exitCode == 0;
}

// The only microphone goes: no source is left to record from.
bool unplugMicrophone() {
  const auto modules = sinkModules();
  if (modules.size() != 2) return false;
  for (const auto& module : modules)
    if (!pactl({"unload-module", module})) return false;
  return true;
}

// The devices as the session made them, the microphone first, as a headset
// plugged back in brings its microphone.
bool plugMicrophoneBackIn() {
  return pactl({"load-module", "module-null-sink", "sink_name=mic_feed", "sink_properties=device.description=MicFeed"}) &&
         pactl({"set-default-source", "mic_feed.monitor"}) &&
         pactl({"load-module", "module-null-sink", "sink_name=speaker", "rate=16000", "channels=1",
                "sink_properties=device.description=Speaker"}) &&
         pactl({"set-default-sink", "speaker"});
}

// Puts the devices back whatever became of the test.
struct DevicesPutBack {
  ~DevicesPutBack() {
    if (sinkModules().empty()) plugMicrophoneBackIn();
  }
};

// Seconds of audio History keeps for the newest row.
double keptSeconds(const std::filesystem::path& home, const TranscriptionRecord& row,
                   const TranscriptionRecordList& records) {
  double seconds = 0;
  for (const auto& file : historyRecordingAudio({home / ".voxlet" / "audio" / "mic"}, records, row.id)) {
    auto audio = readWAV(file);
    if (audio.ok()) seconds += static_cast<double>(audio->samples.size()) / 16000.0;
  }
  return seconds;
}

double wavSeconds(const std::filesystem::path& file) {
  auto audio = readWAV(file);
  return audio.ok() ? static_cast<double>(audio->samples.size()) / 16000.0 : 0.0;
}

TEST(MicrophoneDropoutDesktopTest, AMicrophoneThatComesBackKeepsTheSpeechAfterTheDropout) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  testing::desktopTestApplication();

  testing::Dictation dictation;
  ASSERT_NO_FATAL_FAILURE(dictation.start());
  auto& voxlet = dictation.voxlet;
  ASSERT_TRUE(voxlet.waitFor("Shortcuts registered")) << voxlet.log();
  const auto before = dictation.home() / "before.wav";
  const auto after = dictation.home() / "after.wav";
  ASSERT_TRUE(testing::writeSpeechWav(before, "hello world this is a test"));
  ASSERT_TRUE(testing::writeSpeechWav(after, "and this part was said after the microphone came back again"));

  DevicesPutBack putBack;
  testing::tapKey("Super_R");
  ASSERT_TRUE(voxlet.waitFor("Session started") && voxlet.waitForCaptureStream()) << voxlet.log();
  ASSERT_TRUE(Process::run({"paplay", "-d", "mic_feed", before.string()}).ok());
  const size_t unplugged = voxlet.log().size();
  ASSERT_TRUE(unplugMicrophone());
  QThread::msleep(1500);
  ASSERT_TRUE(plugMicrophoneBackIn());
  ASSERT_TRUE(voxlet.waitFor("Engine restarted after device change", std::chrono::seconds(20), unplugged))
      << voxlet.log();
  // After every restart the sound server's changes brought.
  ASSERT_TRUE(voxlet.waitForCaptureStream(std::chrono::seconds(20), "mic_feed.monitor")) << voxlet.log();
  auto play = Process::run({"paplay", "-d", "mic_feed", after.string()});
  ASSERT_TRUE(play.ok() && play->exitCode == 0);
  QThread::msleep(300);
  testing::tapKey("Super_R");

  ASSERT_TRUE(voxlet.waitFor("PASTE RAW", std::chrono::seconds(120))) << voxlet.log();
  ASSERT_TRUE(testing::completedDictation(voxlet, dictation.home())) << voxlet.log();
  EXPECT_EQ(voxlet.terminate(), 0) << voxlet.log();
  EXPECT_EQ(voxlet.log().find("the microphone went away"), std::string::npos) << voxlet.log();

  testing::VirtualTimeExecutor main;
  HistoryStore history(main, dictation.home() / ".voxlet" / "history.sqlite", &main);
  const auto records = history.records().get();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.front()->status, TranscriptionStatus::completed);
  EXPECT_EQ(records.front()->failureReason, "");
  // The speech detector keeps the words and trims the pauses: the speech
  // after the dropout is most of what is kept.
  const double kept = keptSeconds(dictation.home(), *records.front(), records);
  EXPECT_GT(kept, wavSeconds(before) + 0.6 * wavSeconds(after)) << voxlet.log();
}

TEST(MicrophoneDropoutDesktopTest, AMicrophoneGoneForGoodEndsTheDictationAndSaysSo) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  testing::desktopTestApplication();

  testing::Dictation dictation;
  ASSERT_NO_FATAL_FAILURE(dictation.start());
  auto& voxlet = dictation.voxlet;
  ASSERT_TRUE(voxlet.waitFor("Shortcuts registered")) << voxlet.log();
  const auto before = dictation.home() / "before.wav";
  ASSERT_TRUE(testing::writeSpeechWav(before, "hello world this is a test"));

  DevicesPutBack putBack;
  testing::tapKey("Super_R");
  ASSERT_TRUE(voxlet.waitFor("Session started") && voxlet.waitForCaptureStream()) << voxlet.log();
  ASSERT_TRUE(Process::run({"paplay", "-d", "mic_feed", before.string()}).ok());
  ASSERT_TRUE(unplugMicrophone());

  // No tap: the app ends the recording itself once it gives up on the microphone.
  ASSERT_TRUE(voxlet.waitFor("Recording stopped: the microphone went away", std::chrono::seconds(60))) << voxlet.log();
  ASSERT_TRUE(voxlet.waitFor("PASTE RAW", std::chrono::seconds(120))) << voxlet.log();
  const auto dictated = testing::completedDictation(voxlet, dictation.home());
  ASSERT_TRUE(dictated) << voxlet.log();
  EXPECT_TRUE(dictation.target.waitForText(*dictated)) << "pasted: " << dictation.target.lastText().value_or("<nothing>");
  // The next start has no microphone to open; put it back for the others.
  ASSERT_TRUE(plugMicrophoneBackIn());
  EXPECT_EQ(voxlet.terminate(), 0) << voxlet.log();

  testing::VirtualTimeExecutor main;
  HistoryStore history(main, dictation.home() / ".voxlet" / "history.sqlite", &main);
  const auto records = history.records().get();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.front()->status, TranscriptionStatus::completed);
  EXPECT_EQ(records.front()->failureReason, "Recording stopped: the microphone went away");
  EXPECT_GT(keptSeconds(dictation.home(), *records.front(), records), 0.6 * wavSeconds(before));
}

}  // namespace
}  // namespace voxlet
