#include "audio/wav_reader.h"

#include <fstream>

#include <gtest/gtest.h>

#include "audio/wav_writer.h"
#include "support/temp_home.h"

namespace voxlet {
namespace {

std::string u32le(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

std::string recorded(std::vector<float> samples, int64_t rate = 16000) { return *encodeWAV(samples, rate); }

void write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// What the recorder writes reads back as the samples it stored: the writer's
// scale (32767) undone, the extremes exact, nothing lost or added.
TEST(WavReaderTest, ReadsBackWhatTheRecorderWrote) {
  testing::TempDir dir;
  const std::vector<float> samples{0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 0.25f, 2.0f};
  ASSERT_TRUE(writeWAV(samples, 16000, dir.path() / "a.wav").ok());
  auto audio = readWAV(dir.path() / "a.wav");
  ASSERT_TRUE(audio.ok()) << audio.error().message;
  EXPECT_EQ(audio->sampleRate, 16000u);
  ASSERT_EQ(audio->samples.size(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i)
    EXPECT_EQ(wavSampleFromFloat(audio->samples[i]), wavSampleFromFloat(samples[i])) << i;
  EXPECT_EQ(audio->samples[3], 1.0f);
  EXPECT_EQ(audio->samples[4], -1.0f);

  // Chunks around the samples (as other tools add them) are skipped, an odd
  // one with its pad byte.
  std::string bytes = recorded({0.5f, -0.25f});
  std::string withList = bytes.substr(0, 36) + "LIST" + u32le(3) + "abc" + '\0' + bytes.substr(36) + "id3 " + u32le(0);
  auto decoded = decodeWAV(withList);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  ASSERT_EQ(decoded->samples.size(), 2u);
  EXPECT_EQ(wavSampleFromFloat(decoded->samples[1]), wavSampleFromFloat(-0.25f));

  // No samples at all is a valid, empty recording.
  auto empty = decodeWAV(recorded({}));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->samples.empty());
}

// Every damaged or foreign file is an error that says what is wrong, never a
// partial read.
TEST(WavReaderTest, DamagedOrForeignFilesAreErrors) {
  const std::string good = recorded(std::vector<float>(100, 0.1f));
  auto withFormat = [&](uint16_t format, uint16_t channels, uint16_t bits) {
    std::string b = good;
    b[20] = static_cast<char>(format);
    b[22] = static_cast<char>(channels);
    b[34] = static_cast<char>(bits);
    return b;
  };
  std::string oddData = good;
  oddData.replace(40, 4, u32le(199));
  const struct {
    const char* name;
    std::string bytes;
    const char* says;
  } cases[] = {
      {"empty", "", "no RIFF/WAVE header"},
      {"text", "hello, this is not audio at all", "no RIFF/WAVE header"},
      {"not WAVE", "RIFF" + u32le(4) + "AVI ", "no RIFF/WAVE header"},
      {"cut in the header", good.substr(0, 30), "cut short"},
      {"header only, no data chunk", good.substr(0, 36), "cut short"},
      {"float samples", withFormat(3, 1, 32), "unsupported sample format"},
      {"stereo", withFormat(1, 2, 16), "unsupported sample format"},
      {"8-bit", withFormat(1, 1, 8), "unsupported sample format"},
      {"data before format", "RIFF" + u32le(20) + "WAVE" + "data" + u32le(2) + "ab", "before the format"},
      {"half a sample", oddData.substr(0, 44 + 199) + '\0', "half a sample"},
      {"huge format chunk size", good.substr(0, 16) + u32le(0xFFFFFFFFu) + good.substr(20), "cut short"},
  };
  for (const auto& c : cases) {
    auto decoded = decodeWAV(c.bytes);
    ASSERT_FALSE(decoded.ok()) << c.name;
    EXPECT_NE(decoded.error().message.find(c.says), std::string::npos) << c.name << ": " << decoded.error().message;
  }
}

// A recording whose writer was killed before it fixed its header up: the
// sizes say nothing, or more than the file holds. What the file holds is read,
// to its last whole sample; a chunk that is not the samples stays an error.
TEST(WavReaderTest, AHeaderLeftUnfinishedIsMendedFromTheFileLength) {
  std::vector<float> samples(100);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) / 200.0f;
  const std::string good = recorded(samples);
  auto withSizes = [&](uint32_t riff, uint32_t data, size_t keepBytes) {
    return good.substr(0, 4) + u32le(riff) + good.substr(8, 32) + u32le(data) + good.substr(44, keepBytes);
  };
  const struct {
    const char* name;
    std::string bytes;
    size_t samples;
  } cases[] = {
      {"sizes of 0", withSizes(0, 0, 200), 100},
      {"sizes of a stream that never ended", withSizes(0xFFFFFFFFu, 0xFFFFFFFFu, 200), 100},
      {"more announced than written", withSizes(36 + 200, 200, 190), 95},
      {"ends in half a sample", withSizes(0, 0, 151), 75},
      {"header only", withSizes(0, 0, 0), 0},
  };
  for (const auto& c : cases) {
    auto decoded = decodeWAV(c.bytes);
    ASSERT_TRUE(decoded.ok()) << c.name << ": " << decoded.error().message;
    ASSERT_EQ(decoded->samples.size(), c.samples) << c.name;
    for (size_t i = 0; i < c.samples; ++i)
      ASSERT_EQ(wavSampleFromFloat(decoded->samples[i]), wavSampleFromFloat(samples[i])) << c.name << " " << i;
  }

  testing::TempDir dir;
  write(dir.path() / "killed.wav", withSizes(0, 0, 120));
  auto audio = readWAV(dir.path() / "killed.wav");
  ASSERT_TRUE(audio.ok()) << audio.error().message;
  EXPECT_EQ(audio->samples.size(), 60u);
}

TEST(WavReaderTest, FileErrorsNameTheFile) {
  testing::TempDir dir;
  auto missing = readWAV(dir.path() / "2026-01-01_10-00-00.wav");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("Could not read 2026-01-01_10-00-00.wav"), std::string::npos)
      << missing.error().message;

  write(dir.path() / "cut.wav", recorded(std::vector<float>(1000, 0.1f)).substr(0, 30));
  auto cut = readWAV(dir.path() / "cut.wav");
  ASSERT_FALSE(cut.ok());
  EXPECT_NE(cut.error().message.find("Could not read cut.wav: the file is cut short"), std::string::npos)
      << cut.error().message;

  std::filesystem::create_directories(dir.path() / "folder.wav");
  EXPECT_FALSE(readWAV(dir.path() / "folder.wav").ok());
}

}  // namespace
}  // namespace voxlet
