// Capture through the private sound server of scripts/desktop-session.sh:
// espeak-ng speech played into "mic_feed" reaches the microphone recorder at
// 16 kHz; sound played to "speaker" reaches the system-audio recorder; the
// Silero detector turns captured speech into start and end events.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <gtest/gtest.h>

#include "audio/audio_recorder.h"
#include "audio/system_audio_recorder.h"
#include "audio/vad_processor.h"
#include "platform/files.h"
#include "platform/linux/audio/pulse_audio_input.h"
#include "platform/linux/audio/pulse_system_audio_capture.h"
#include "platform/linux/desktop/pulse_sound_player.h"
#include "transcription/engines/silero_voice_activity_detector.h"
#include "platform/process.h"
#include "support/log_capture.h"
#include "support/silero_model_fixture.h"
#include "support/temp_home.h"
#include "support/test_paths.h"
#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

#define SKIP_OUTSIDE_SESSION()      \
  if (std::getenv("DISPLAY") == nullptr) \
  GTEST_SKIP() << "DISPLAY is not set: run inside scripts/desktop-session.sh"

bool run(const std::vector<std::string>& argv) {
  auto r = Process::run(argv);
  return r.ok() && r->exitCode == 0;
}

// Speech (or silence, for an empty text) as 16 kHz mono 16-bit WAV.
fs::path speechWav(const fs::path& dir, const std::string& name, const std::vector<std::string>& sentences) {
  std::vector<std::string> parts;
  for (size_t i = 0; i < sentences.size(); ++i) {
    const fs::path raw = dir / (name + std::to_string(i) + "-raw.wav");
    const fs::path part = dir / (name + std::to_string(i) + ".wav");
    if (sentences[i].empty()) {
      EXPECT_TRUE(run({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", part.string(), "trim", "0", "2"}));
    } else {
      EXPECT_TRUE(run({"espeak-ng", "-w", raw.string(), sentences[i]}));
      EXPECT_TRUE(run({"sox", raw.string(), "-r", "16000", "-c", "1", "-b", "16", part.string(), "vol", "0.9"}));
    }
    parts.push_back(part.string());
  }
  const fs::path out = dir / (name + ".wav");
  std::vector<std::string> argv{"sox"};
  argv.insert(argv.end(), parts.begin(), parts.end());
  argv.push_back(out.string());
  EXPECT_TRUE(run(argv));
  return out;
}

std::vector<float> readWav16k(const fs::path& path) {
  auto bytes = readFile(path);
  if (!bytes.ok() || bytes->size() < 44) return {};
  // sox writes a plain 44-byte header for these files.
  std::vector<float> out((bytes->size() - 44) / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int16_t v;
    std::memcpy(&v, bytes->data() + 44 + 2 * i, 2);
    out[i] = v / 32768.0f;
  }
  return out;
}

double rms(const std::vector<float>& s) {
  double sum = 0;
  for (float v : s) sum += double(v) * v;
  return s.empty() ? 0 : std::sqrt(sum / double(s.size()));
}

// Seconds between the first and the last sample louder than `level`.
double audibleSpan(const std::vector<float>& s, float level = 0.02f) {
  size_t first = s.size(), last = 0;
  for (size_t i = 0; i < s.size(); ++i)
    if (std::fabs(s[i]) > level) {
      first = std::min(first, i);
      last = i;
    }
  return first < last ? double(last - first) / 16000.0 : 0;
}

// Collects chunks from a capture thread; waits on them with a wall-clock
// deadline (the sound server runs in real time).
class ChunkSink {
 public:
  void add(const std::vector<float>& chunk) {
    std::lock_guard lock(mutex_);
    samples_.insert(samples_.end(), chunk.begin(), chunk.end());
    ++chunks_;
    arrived_.notify_all();
  }
  bool waitForSamples(size_t count, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return samples_.size() >= count; });
  }
  size_t size() {
    std::lock_guard lock(mutex_);
    return samples_.size();
  }
  std::vector<float> samples() {
    std::lock_guard lock(mutex_);
    return samples_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<float> samples_;
  size_t chunks_ = 0;
};

TEST(AudioCaptureDesktopTest, SpeechPlayedIntoTheMicFeedIsRecordedAt16k) {
  SKIP_OUTSIDE_SESSION();
  testing::TempDir dir;
  const fs::path wav = speechWav(dir.path(), "speech", {"hello world this is a test of the microphone recorder"});
  const auto source = readWav16k(wav);
  ASSERT_GT(source.size(), 16000u);

  testing::LogCapture logs;
  testing::VirtualTimeExecutor executor;
  PulseAudioInput input;
  AudioRecorder recorder(input, executor);
  ChunkSink sink;
  recorder.onAudioChunk = [&](const std::vector<float>& chunk) { sink.add(chunk); };
  // A monitor only carries what is played after the stream connected.
  ASSERT_TRUE(testing::runTask(executor, recorder.startRecording()).ok());
  EXPECT_TRUE(logs.contains("[Audio] Mic: "));
  ASSERT_TRUE(run({"paplay", "-d", "mic_feed", wav.string()}));
  // The player returns once the server has the audio; let the rest arrive.
  ASSERT_TRUE(sink.waitForSamples(sink.size() + 16000, std::chrono::seconds(15)));
  const auto recording = recorder.stopRecording();
  executor.runUntilIdle();

  EXPECT_EQ(recording.size(), sink.size());
  EXPECT_GT(rms(recording), 0.02) << "captured audio is (nearly) silent";
  const double expected = audibleSpan(source);
  EXPECT_NEAR(audibleSpan(recording), expected, expected * 0.1);
}

TEST(AudioCaptureDesktopTest, SoundPlayedToTheSpeakerReachesTheSystemAudioRecorder) {
  SKIP_OUTSIDE_SESSION();
  testing::TempDir dir;
  const fs::path wav = speechWav(dir.path(), "system", {"the meeting starts now"});
  const auto source = readWav16k(wav);

  testing::VirtualTimeExecutor executor;
  PulseSystemAudioCapture capture;
  SystemAudioRecorder recorder(capture, executor);
  ChunkSink sink;
  recorder.onAudioChunk = [&](const std::vector<float>& chunk) { sink.add(chunk); };
  ASSERT_TRUE(recorder.startCapturing().ok());
  ASSERT_TRUE(recorder.isCapturing.get());
  ASSERT_TRUE(run({"paplay", "-d", "speaker", wav.string()}));
  ASSERT_TRUE(sink.waitForSamples(sink.size() + 16000, std::chrono::seconds(15)));
  recorder.stopCapturing();

  const auto captured = sink.samples();
  EXPECT_GT(rms(captured), 0.02);
  const double expected = audibleSpan(source);
  EXPECT_NEAR(audibleSpan(captured), expected, expected * 0.1);
  EXPECT_GT(recorder.audioCount(), 0);
}

TEST(AudioCaptureDesktopTest, OurOwnSoundsAreLeftOutOfTheSystemAudio) {
  SKIP_OUTSIDE_SESSION();
  testing::TempDir dir;
  const fs::path wav = speechWav(dir.path(), "other", {"another application speaks"});
  OwnSoundActivity ownSounds;
  PulseSoundPlayer player(std::nullopt, &ownSounds);
  ASSERT_FALSE(player.soundsDirectory().empty());

  testing::VirtualTimeExecutor executor;
  PulseSystemAudioCapture capture(&ownSounds);
  SystemAudioRecorder recorder(capture, executor);
  ChunkSink sink;
  recorder.onAudioChunk = [&](const std::vector<float>& chunk) { sink.add(chunk); };
  ASSERT_TRUE(recorder.startCapturing().ok());
  ASSERT_TRUE(sink.waitForSamples(3200, std::chrono::seconds(10)));  // connected
  player.play("Tink", 1.0f);
  player.play("Bottle", 1.0f);
  ASSERT_TRUE(sink.waitForSamples(sink.size() + 2 * 16000, std::chrono::seconds(15)));
  EXPECT_EQ(rms(sink.samples()), 0.0) << "our own sounds reached the system audio";

  // Another application's sound still comes through.
  const size_t before = sink.size();
  ASSERT_TRUE(run({"paplay", "-d", "speaker", wav.string()}));
  ASSERT_TRUE(sink.waitForSamples(sink.size() + 8000, std::chrono::seconds(15)));
  recorder.stopCapturing();
  const auto all = sink.samples();
  EXPECT_GT(rms(std::vector<float>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end())), 0.02);
}

// A sink of the test's own, unloaded when it ends.
struct ExtraSink {
  std::string name;
  std::string module;
  explicit ExtraSink(std::string sinkName) : name(std::move(sinkName)) {
    auto r = Process::run({"pactl", "load-module", "module-null-sink", "sink_name=" + name});
    if (r.ok() && r->exitCode == 0) module = r->standardOutput;
    while (!module.empty() && (module.back() == '\n' || module.back() == ' ')) module.pop_back();
  }
  ~ExtraSink() {
    run({"pactl", "set-default-sink", "speaker"});  // the session's other tests expect it
    if (!module.empty()) run({"pactl", "unload-module", module});
  }
};

TEST(AudioCaptureDesktopTest, TheSystemAudioFollowsANewDefaultOutput) {
  SKIP_OUTSIDE_SESSION();
  testing::TempDir dir;
  const fs::path wav = speechWav(dir.path(), "moved", {"the output device changed"});
  ExtraSink headset("headset_out");
  ASSERT_FALSE(headset.module.empty());
  testing::VirtualTimeExecutor executor;
  PulseSystemAudioCapture capture;
  SystemAudioRecorder recorder(capture, executor);
  ChunkSink sink;
  recorder.onAudioChunk = [&](const std::vector<float>& chunk) { sink.add(chunk); };
  ASSERT_TRUE(recorder.startCapturing().ok());
  EXPECT_EQ(capture.deviceName(), "speaker.monitor");
  ASSERT_TRUE(run({"pactl", "set-default-sink", "headset_out"}));
  ASSERT_TRUE(executor.runUntil([&] { return capture.deviceName() == "headset_out.monitor"; }, std::chrono::seconds(10)));
  EXPECT_TRUE(recorder.isCapturing.get());
  ASSERT_TRUE(sink.waitForSamples(sink.size() + 1600, std::chrono::seconds(10)));  // the new stream runs
  const size_t before = sink.size();
  ASSERT_TRUE(run({"paplay", "-d", "headset_out", wav.string()}));
  ASSERT_TRUE(sink.waitForSamples(sink.size() + 8000, std::chrono::seconds(15)));
  recorder.stopCapturing();
  const auto all = sink.samples();
  EXPECT_GT(rms(std::vector<float>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end())), 0.02);
}

// The user picks another microphone as the default while the capture is
// being set up: the change is told, so the recording moves to it.
TEST(AudioCaptureDesktopTest, ADefaultMicrophoneChosenWhileTheCaptureStartsIsFollowed) {
  SKIP_OUTSIDE_SESSION();
  ExtraSink headset("headset_in");
  ASSERT_FALSE(headset.module.empty());
  PulseAudioInput input;
  std::atomic<int> changes{0};
  Subscription told = input.configurationChanged().connect([&] { ++changes; });
  ASSERT_TRUE(input.open().ok());
  const bool moved = run({"pactl", "set-default-source", "headset_in.monitor"});
  const bool started = input.start(4096, [](const AudioInputBuffer&) {}).ok();
  const int seen = changes;
  input.stop();
  ASSERT_TRUE(run({"pactl", "set-default-source", "mic_feed.monitor"}));  // the session's other tests expect it
  ASSERT_TRUE(moved);
  EXPECT_TRUE(started);
  EXPECT_GT(seen, 0);
}

// With the speakers gone the default output falls to the sink that feeds the
// microphone; its monitor is the user's own voice and is never taken for the
// others', neither by a new capture nor by one following the default.
TEST(AudioCaptureDesktopTest, TheSystemAudioNeverCapturesTheMicrophone) {
  SKIP_OUTSIDE_SESSION();
  testing::LogCapture logs;
  testing::VirtualTimeExecutor executor;
  PulseSystemAudioCapture capture;
  SystemAudioRecorder recorder(capture, executor);
  int unexpectedStops = 0;
  recorder.onUnexpectedStop = [&] { ++unexpectedStops; };
  ASSERT_TRUE(recorder.startCapturing().ok());
  ASSERT_TRUE(run({"pactl", "set-default-sink", "mic_feed"}));
  const bool stopped = executor.runUntil([&] { return unexpectedStops > 0; }, std::chrono::seconds(10));
  EXPECT_NE(capture.deviceName(), "mic_feed.monitor");
  EXPECT_FALSE(recorder.isCapturing.get());
  SystemAudioRecorder fresh(capture, executor);
  const bool freshStarted = fresh.startCapturing().ok();
  ASSERT_TRUE(run({"pactl", "set-default-sink", "speaker"}));  // the session's other tests expect it
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(freshStarted);
  EXPECT_TRUE(logs.contains("is the microphone"));
  fresh.stopCapturing();
}

// The same for a microphone chosen in Settings that is not the default:
// an output whose monitor is that microphone is refused too.
TEST(AudioCaptureDesktopTest, TheSystemAudioNeverCapturesTheChosenMicrophone) {
  SKIP_OUTSIDE_SESSION();
  ExtraSink headset("headset_mic");
  ASSERT_FALSE(headset.module.empty());
  PulseSystemAudioCapture capture;
  capture.setMicrophoneSource([] { return std::string("headset_mic.monitor"); });
  ASSERT_TRUE(run({"pactl", "set-default-sink", "headset_mic"}));
  const Status started = capture.start([](const std::vector<SystemAudioBuffer>&) {});
  const std::string recorded = capture.deviceName();
  capture.stop();
  ASSERT_FALSE(started.ok()) << "recorded " << recorded;
  EXPECT_NE(started.error().message.find("is the microphone"), std::string::npos) << started.error().message;
}

// The model the build converted from the real weights; a generated one
// (same layout, meaningless weights) when the build has none.
fs::path detectorModel(const fs::path& dir, bool& real) {
  const fs::path converted = testing::binaryDir() / "models" / SileroVoiceActivityDetector::kModelFileName;
  real = fs::exists(converted) && SileroVoiceActivityDetector::validateModelFile(converted).ok();
  if (real) return converted;
  const fs::path generated = dir / SileroVoiceActivityDetector::kModelFileName;
  testing::writeSileroModel(generated);
  return generated;
}

TEST(AudioCaptureDesktopTest, TheSileroDetectorTurnsCapturedSpeechIntoEvents) {
  SKIP_OUTSIDE_SESSION();
  testing::TempDir dir;
  const fs::path wav = speechWav(dir.path(), "turns", {"", "please open the door", "", "", "and turn on the lights", ""});
  bool real = false;
  const fs::path model = detectorModel(dir.path(), real);

  testing::LogCapture logs;
  testing::VirtualTimeExecutor executor;
  VADProcessor processor(VADConfiguration{0.75}, 15.0,
                         [model](VadDetectorConfig config) {
                           return SileroVoiceActivityDetector::create(config, nullptr, model);
                         },
                         executor);
  auto initialized = testing::runTask(executor, processor.initialize());
  ASSERT_TRUE(initialized.ok()) << initialized.error().message;
  processor.startSession();

  PulseAudioInput input;
  AudioRecorder recorder(input, executor);
  std::atomic<size_t> posted{0};
  size_t processed = 0;
  size_t failures = 0;
  recorder.onAudioChunk = [&](const std::vector<float>& chunk) {
    ++posted;
    // As the streaming service does: one main-sequence task per chunk.
    executor.post([&, chunk] {
      ++processed;
      if (!processor.processAudio(chunk).ok()) ++failures;
    });
  };
  ASSERT_TRUE(testing::runTask(executor, recorder.startRecording()).ok());
  ASSERT_TRUE(run({"paplay", "-d", "mic_feed", wav.string()}));
  const size_t target = posted.load() + 12;  // about 1 s of tail
  ASSERT_TRUE(executor.runUntil([&] { return posted.load() >= target; }, std::chrono::seconds(15)));
  const auto recording = recorder.stopRecording();
  executor.runUntil([&] { return processed == posted.load(); });
  processor.endSession();

  EXPECT_EQ(failures, 0u);
  EXPECT_EQ(processed, posted.load());
  EXPECT_LT(processor.pendingSampleCount(), VADProcessor::kChunkSize);
  if (!real) {
    GTEST_SKIP() << "only the plumbing was checked: no converted Silero model in this build";
  }
  size_t starts = 0, ends = 0;
  for (const auto& line : logs.lines()) {
    starts += line.find("[VAD] Speech started at") != std::string::npos;
    ends += line.find("[VAD] Speech ended at") != std::string::npos;
  }
  EXPECT_EQ(starts, 2u);
  EXPECT_GE(ends, 1u);
  EXPECT_GT(processor.totalSpeechDuration(), 2.0);
}

}  // namespace
}  // namespace voxlet
