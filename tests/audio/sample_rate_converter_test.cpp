#include "audio/sample_rate_converter.h"

#include <cmath>

#include <gtest/gtest.h>

namespace voxlet {
namespace {

// RMS gain of a sine through the converter, fed in 4096-frame buffers, after
// the first 0.1 s.
double gain(double rate, int channels, double frequency) {
  auto converter = SampleRateConverter::create(rate, channels);
  EXPECT_TRUE(converter.ok());
  if (!converter.ok()) return -1;
  std::vector<float> out;
  size_t phase = 0;
  for (int b = 0; b < 24; ++b) {
    std::vector<float> buffer(4096 * static_cast<size_t>(channels));
    for (size_t f = 0; f < 4096; ++f, ++phase)
      for (int c = 0; c < channels; ++c)
        buffer[f * static_cast<size_t>(channels) + static_cast<size_t>(c)] =
            0.5f * static_cast<float>(std::sin(2 * M_PI * frequency * double(phase) / rate));
    auto chunk = (*converter)->convert(buffer.data(), 4096);
    EXPECT_LE(chunk.size(), static_cast<size_t>(16000.0 / rate * 4096) + 1);
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  EXPECT_NEAR(double(out.size()), 24 * 4096 * 16000.0 / rate, 64);
  double sum = 0;
  for (size_t i = 1600; i < out.size(); ++i) sum += double(out[i]) * out[i];
  return std::sqrt(sum / double(out.size() - 1600)) / (0.5 / std::sqrt(2.0));
}

TEST(SampleRateConverterTest, PassesSpeechAndStopsWhatWouldAlias) {
  const struct {
    double rate;
    int channels;
    double frequency;
    double minGain, maxGain;
  } cases[] = {
      {48000, 1, 1000, 0.97, 1.03},  {48000, 2, 3000, 0.97, 1.03}, {44100, 2, 440, 0.97, 1.03},
      {48000, 1, 6000, 0.9, 1.03},   // near the top of the pass band
      {48000, 1, 12000, 0, 0.01},    // would fold to 4 kHz
      {44100, 1, 9000, 0, 0.01},     // would fold to 7 kHz
      {96000, 1, 20000, 0, 0.01},
      {16000, 1, 1000, 0.97, 1.03},  // libsamplerate path
      {8000, 1, 1000, 0.97, 1.03},
  };
  for (const auto& c : cases) {
    const double g = gain(c.rate, c.channels, c.frequency);
    EXPECT_GE(g, c.minGain) << c.rate << " Hz, " << c.frequency << " Hz tone";
    EXPECT_LE(g, c.maxGain) << c.rate << " Hz, " << c.frequency << " Hz tone";
  }
}

TEST(SampleRateConverterTest, RefusesImpossibleFormats) {
  EXPECT_FALSE(SampleRateConverter::create(0, 1).ok());
  EXPECT_FALSE(SampleRateConverter::create(48000, 0).ok());
  EXPECT_FALSE(SampleRateConverter::create(-1, 2).ok());
}

}  // namespace
}  // namespace voxlet
