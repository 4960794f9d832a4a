#include "audio/wav_writer.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/file_size_limit.h"
#include "support/scoped_environment.h"
#include "support/temp_home.h"

namespace voxlet {
namespace {

uint32_t u32At(const std::string& b, size_t o) {
  uint32_t v;
  std::memcpy(&v, b.data() + o, 4);
  return v;
}
uint16_t u16At(const std::string& b, size_t o) {
  uint16_t v;
  std::memcpy(&v, b.data() + o, 2);
  return v;
}
int16_t sampleAt(const std::string& b, size_t i) { return static_cast<int16_t>(u16At(b, 44 + 2 * i)); }

TEST(WavWriterTest, SampleConversionTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float in;
    int16_t out;
  } cases[] = {{1.0f, 32767},  {2.0f, 32767},  {nan, 32767},   {-1.0f, -32767}, {-5.0f, -32767},
               {0.99999f, 32766}, {-0.5f, -16383}, {0.5f, 16383}, {0.0f, 0}};
  for (const auto& c : cases) EXPECT_EQ(wavSampleFromFloat(c.in), c.out) << c.in;
}

TEST(WavWriterTest, OneSecondHasTheCanonicalHeader) {
  std::vector<float> samples(16000, 0.25f);
  auto bytes = encodeWAV(samples, 16000);
  ASSERT_TRUE(bytes.ok());
  const std::string& b = *bytes;
  ASSERT_EQ(b.size(), 32044u);
  EXPECT_EQ(b.substr(0, 4), "RIFF");
  EXPECT_EQ(u32At(b, 4), 32036u);
  EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32At(b, 16), 16u);
  EXPECT_EQ(u16At(b, 20), 1u);
  EXPECT_EQ(u16At(b, 22), 1u);
  EXPECT_EQ(u32At(b, 24), 16000u);
  EXPECT_EQ(u32At(b, 28), 32000u);
  EXPECT_EQ(u16At(b, 32), 2u);
  EXPECT_EQ(u16At(b, 34), 16u);
  EXPECT_EQ(b.substr(36, 4), "data");
  EXPECT_EQ(u32At(b, 40), 32000u);
  EXPECT_EQ(sampleAt(b, 0), 8191);
  EXPECT_EQ(sampleAt(b, 15999), 8191);
}

TEST(WavWriterTest, EmptyInputIsAHeaderOnly) {
  auto bytes = encodeWAV({}, 16000);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->size(), 44u);
  EXPECT_EQ(u32At(*bytes, 4), 36u);
  EXPECT_EQ(u32At(*bytes, 40), 0u);
}

TEST(WavWriterTest, RefusesRatesThatDoNotFitTheHeader) {
  EXPECT_FALSE(encodeWAV({}, -1).ok());
  EXPECT_FALSE(encodeWAV({}, int64_t{1} << 31).ok());
  EXPECT_TRUE(encodeWAV({}, 48000).ok());
}

TEST(WavWriterTest, WritingTwiceLeavesTheSecondFileAndMissingFoldersFail) {
  testing::TempDir dir;
  const auto path = dir.path() / "a.wav";
  ASSERT_TRUE(writeWAV(std::vector<float>(100, 0.1f), 16000, path).ok());
  ASSERT_TRUE(writeWAV(std::vector<float>(10, -0.1f), 16000, path).ok());
  auto bytes = readFile(path);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->size(), 64u);
  EXPECT_EQ(sampleAt(*bytes, 0), -3276);

  auto failed = writeWAV(std::vector<float>(10, 0), 16000, dir.path() / "missing" / "b.wav");
  EXPECT_FALSE(failed.ok());
}

// A recording is the user's voice: no other user may read it at any moment,
// also when the disk fills while it is written.
TEST(WavWriterTest, ARecordingIsPrivateFromItsCreationAndAFailedWriteLeavesNothing) {
  testing::TempDir dir;
  testing::ScopedUmask desktopUmask(022);
  ASSERT_TRUE(writeWAV(std::vector<float>(100, 0.1f), 16000, dir.path() / "a.wav").ok());
  EXPECT_EQ(testing::permissionBits(dir.path() / "a.wav"), 0600);

  {
    testing::ScopedFileSizeLimit fullDisk(4096);
    EXPECT_FALSE(writeWAV(std::vector<float>(16000, 0.1f), 16000, dir.path() / "b.wav").ok());
  }
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    if (entry.path().filename() != "a.wav") left.push_back(entry.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
}  // namespace voxlet
