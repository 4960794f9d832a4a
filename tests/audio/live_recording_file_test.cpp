#include "audio/live_recording_file.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "audio/audio_recorder.h"
#include "audio/wav_reader.h"
#include "audio/wav_writer.h"
#include "support/fake_audio_devices.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;

const Uuid kRow = *Uuid::parse("11111111-2222-3333-4444-555555555555");
const Uuid kOther = *Uuid::parse("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
// 2026-03-14 09:05:30 local time is not needed: the name follows the stem.
const WallTime kStart = WallTime{} + std::chrono::seconds(1773479130);

std::vector<float> ramp(size_t n, size_t from = 0) {
  std::vector<float> samples(n);
  for (size_t i = 0; i < n; ++i) samples[i] = static_cast<float>((from + i) % 1000) / 1000.0f;
  return samples;
}

size_t samplesIn(const fs::path& file) {
  auto audio = readWAV(file);
  return audio.ok() ? audio->samples.size() : SIZE_MAX;
}

// What the file holds while the recording runs: every whole block, its
// header counting them (what any WAV tool reads), nothing on the capture
// thread's own time; the rest once the recording stops; nothing after a
// discard.
TEST(LiveRecordingFileTest, BlocksReachTheFileOnTheQueueWithAHeaderThatCountsThem) {
  testing::TempDir dir;
  testing::VirtualTimeExecutor queue;
  const fs::path folder = dir.path() / "audio" / "mic";
  {
    LiveRecordingFile live(queue, folder, kRow, kStart);
    EXPECT_EQ(live.path().filename().string(),
              "." + live.path().filename().string().substr(1, 19) + "_" + kRow.uuidString() + ".wav.part");
    live.append(ramp(LiveRecordingFile::kBlockSamples - 1));
    EXPECT_FALSE(fs::exists(live.path())) << "written off the queue";
    queue.runUntilIdle();
    struct stat st {};
    ASSERT_EQ(::stat(live.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(samplesIn(live.path()), 0u) << "a block is written whole";

    live.append(ramp(LiveRecordingFile::kBlockSamples + 500, LiveRecordingFile::kBlockSamples - 1));
    queue.runUntilIdle();
    auto audio = readWAV(live.path());
    ASSERT_TRUE(audio.ok()) << audio.error().message;
    // The block goes whole once it holds a second: both appends.
    ASSERT_EQ(audio->samples.size(), 2 * LiveRecordingFile::kBlockSamples + 499);
    const auto expected = ramp(audio->samples.size());
    for (size_t i = 0; i < expected.size(); i += 997)
      ASSERT_EQ(wavSampleFromFloat(audio->samples[i]), wavSampleFromFloat(expected[i])) << i;
    // The header itself says so: a reader that does not mend reads it too.
    std::ifstream in(live.path(), std::ios::binary);
    std::string header(44, '\0');
    in.read(header.data(), 44);
    const auto u32 = [&](size_t at) {
      uint32_t v = 0;
      for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(header[at + i]);
      return v;
    };
    EXPECT_EQ(u32(40), 2 * audio->samples.size());
    EXPECT_EQ(u32(4), 36 + 2 * audio->samples.size());

    live.append(ramp(300));
    live.flush();
    queue.runUntilIdle();
    EXPECT_EQ(samplesIn(live.path()), 2 * LiveRecordingFile::kBlockSamples + 799);
    live.discard();
    queue.runUntilIdle();
    EXPECT_FALSE(fs::exists(live.path()));
  }
  queue.runUntilIdle();
  EXPECT_TRUE(fs::is_empty(folder));
}

// The recorder hands every converted chunk to the file as it is captured and
// writes the last block when the recording stops; the next recording goes to
// a file only when it is given one.
TEST(LiveRecordingFileTest, TheRecorderKeepsTheRunningRecordingInTheFile) {
  testing::TempDir dir;
  testing::VirtualTimeExecutor executor;
  testing::VirtualTimeExecutor savingQueue;
  testing::FakeAudioInput input;
  AudioRecorder recorder(input, executor, &executor);
  auto live = std::make_shared<LiveRecordingFile>(savingQueue, dir.path(), kRow, kStart);
  recorder.keepAudioIn(live);
  ASSERT_TRUE(testing::runTask(executor, recorder.startRecording()).ok());
  input.pushSine(20, 0.5f);
  executor.runUntilIdle();
  savingQueue.runUntilIdle();
  const size_t whileRecording = samplesIn(live->path());
  // The first second's block, not the rest of the 1.7 s recorded.
  EXPECT_GE(whileRecording, LiveRecordingFile::kBlockSamples);
  EXPECT_LT(whileRecording, 2 * LiveRecordingFile::kBlockSamples);

  const std::vector<float> recording = recorder.stopRecording();
  savingQueue.runUntilIdle();
  auto audio = readWAV(live->path());
  ASSERT_TRUE(audio.ok());
  ASSERT_EQ(audio->samples.size(), recording.size());
  for (size_t i = 0; i < recording.size(); i += 101)
    ASSERT_EQ(wavSampleFromFloat(audio->samples[i]), wavSampleFromFloat(recording[i])) << i;

  // The next recording was given no file: this one's stays as it was.
  const fs::path file = live->path();
  live.reset();
  ASSERT_TRUE(testing::runTask(executor, recorder.startRecording()).ok());
  input.pushSine(20, 0.5f);
  executor.runUntilIdle();
  (void)recorder.stopRecording();
  savingQueue.runUntilIdle();
  EXPECT_EQ(samplesIn(file), recording.size());
}

// A live file as a killed process leaves it: its header still announces no
// samples.
fs::path leftByAKill(const fs::path& folder, const Uuid& row, size_t samples) {
  fs::create_directories(folder);
  const fs::path path = folder / LiveRecordingFile::fileName("2026-03-14_09-05-30", row);
  std::string bytes;
  appendWAVHeader(bytes, 16000, 0);
  for (float s : ramp(samples)) appendWAVSample(bytes, s);
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// At the next start the live file of a row left in progress becomes that
// row's kept file, its header mended; one whose row ended in order (its
// roads kept its audio) or is gone, and one that holds nothing, are removed.
// Kept files and other names are left alone.
TEST(LiveRecordingFileTest, TheNextStartKeepsWhatAnInterruptedRecordingLeft) {
  testing::TempDir dir;
  const fs::path folder = dir.path();
  leftByAKill(folder, kRow, 24000);
  leftByAKill(folder, kOther, 16000);
  const Uuid empty = *Uuid::parse("99999999-8888-7777-6666-555555555555");
  leftByAKill(folder, empty, 0);
  // A segment the streaming road kept of the same row, in the same second.
  const fs::path segment = folder / ("2026-03-14_09-05-30_" + kRow.uuidString() + ".wav");
  ASSERT_TRUE(writeWAV(ramp(100), 16000, segment).ok());
  std::ofstream(folder / "notes.txt") << "x";

  const auto adopted = adoptInterruptedRecordings(folder, {kRow, empty});
  ASSERT_EQ(adopted.size(), 1u);
  EXPECT_EQ(adopted[0].recordId, kRow);
  EXPECT_DOUBLE_EQ(adopted[0].seconds, 1.5);
  EXPECT_EQ(adopted[0].file, folder / ("2026-03-14_09-05-30-1_" + kRow.uuidString() + ".wav"));
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{segment.filename().string(), adopted[0].file.filename().string(),
                                          "notes.txt"}));
  // Mended in place: any reader, not only ours, finds its samples.
  std::ifstream in(adopted[0].file, std::ios::binary);
  std::string header(44, '\0');
  in.read(header.data(), 44);
  std::string expected;
  appendWAVHeader(expected, 16000, 48000);
  EXPECT_EQ(header, expected);
  EXPECT_EQ(samplesIn(adopted[0].file), 24000u);
  EXPECT_EQ(samplesIn(segment), 100u);

  EXPECT_TRUE(adoptInterruptedRecordings(folder, {kRow}).empty()) << "adopted twice";
  EXPECT_TRUE(adoptInterruptedRecordings(dir.path() / "missing", {kRow}).empty());
}

}  // namespace
}  // namespace voxlet
