#include "plugins/remote_audio_decoding.h"

#include <cstring>

namespace voxlet {

namespace {

uint32_t readU32(std::string_view bytes, size_t offset) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[offset + static_cast<size_t>(i)]);
  return v;
}

uint16_t readU16(std::string_view bytes, size_t offset) {
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[offset]) | (static_cast<uint8_t>(bytes[offset + 1]) << 8));
}

std::vector<float> readSamples(std::string_view bytes, bool float32) {
  std::vector<float> samples;
  if (float32) {
    samples.resize(bytes.size() / 4);
    for (size_t i = 0; i < samples.size(); ++i) {
      const uint32_t bits = readU32(bytes, i * 4);
      std::memcpy(&samples[i], &bits, sizeof bits);
    }
  } else {
    samples.resize(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<float>(static_cast<int16_t>(readU16(bytes, i * 2))) / 32767.0f;
  }
  return samples;
}

}  // namespace

bool isAcceptedRemoteSampleRate(int64_t sampleRate) {
  return sampleRate >= kMinRemoteSampleRate && sampleRate <= kMaxRemoteSampleRate;
}

std::vector<float> resampleTo16k(const std::vector<float>& samples, int64_t sampleRate) {
  if (sampleRate == 16000 || samples.empty()) return samples;
  if (sampleRate <= 0) return {};
  const auto outputLength = static_cast<size_t>(static_cast<uint64_t>(samples.size()) * 16000u /
                                                static_cast<uint64_t>(sampleRate));
  std::vector<float> out(outputLength);
  const double step = static_cast<double>(sampleRate) / 16000.0;
  for (size_t i = 0; i < outputLength; ++i) {
    const double position = static_cast<double>(i) * step;
    const auto index = static_cast<size_t>(position);
    const double fraction = position - static_cast<double>(index);
    const float a = samples[std::min(index, samples.size() - 1)];
    const float b = samples[std::min(index + 1, samples.size() - 1)];
    out[i] = static_cast<float>(a + (b - a) * fraction);
  }
  return out;
}

std::vector<float> decodePCMAudio(std::string_view bytes, int64_t sampleRate, std::string_view encoding) {
  if (!isAcceptedRemoteSampleRate(sampleRate)) return {};
  return resampleTo16k(readSamples(bytes, encoding == "float32"), sampleRate);
}

std::optional<std::vector<float>> decodeWAVAudio(std::string_view bytes) {
  if (bytes.size() <= 44) return std::nullopt;
  const int64_t sampleRate = readU32(bytes, 24);
  const uint16_t bitsPerSample = readU16(bytes, 34);
  if (bitsPerSample != 16 && bitsPerSample != 32) return std::nullopt;
  if (!isAcceptedRemoteSampleRate(sampleRate)) return std::nullopt;
  std::vector<float> samples = resampleTo16k(readSamples(bytes.substr(44), bitsPerSample == 32), sampleRate);
  if (samples.empty()) return std::nullopt;
  return samples;
}

}  // namespace voxlet

namespace voxlet {
std::optional<int64_t> wavSampleRate(std::string_view bytes) {
  if (bytes.size() <= 44) return std::nullopt;
  return static_cast<int64_t>(readU32(bytes, 24));
}
}  // namespace voxlet
