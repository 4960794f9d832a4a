#include "streaming/remote_audio_decoding.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "platform/log.h"

namespace voxlet {

namespace {

constexpr int64_t kTargetRate = 16000;

bool acceptRate(int64_t rate) {
  if (rate >= kMinRemoteSampleRate && rate <= kMaxRemoteSampleRate) return true;
  log(LogLevel::WARN, LogCategory::Transcription,
      "Dropping remote audio with unsupported sample rate " + std::to_string(rate) + " Hz");
  return false;
}

uint16_t readU16(std::string_view bytes, size_t offset) {
  return static_cast<uint16_t>(static_cast<unsigned char>(bytes[offset]) |
                               (static_cast<unsigned char>(bytes[offset + 1]) << 8));
}

uint32_t readU32(std::string_view bytes, size_t offset) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + static_cast<size_t>(i)]);
  return value;
}

float readFloat(std::string_view bytes, size_t offset) {
  const uint32_t bits = readU32(bytes, offset);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

float readInt16(std::string_view bytes, size_t offset) {
  return static_cast<float>(static_cast<int16_t>(readU16(bytes, offset))) / 32767.0f;
}

// Before resampling, which would spread a NaN over its neighbours.
bool acceptFinite(const std::vector<float>& samples) {
  const size_t bad = countNonFinite(samples);
  if (bad == 0) return true;
  log(LogLevel::WARN, LogCategory::Transcription,
      "Dropping remote audio chunk: " + std::to_string(bad) + " of " + std::to_string(samples.size()) +
          " samples are not finite numbers");
  return false;
}

std::vector<float> toTargetRate(std::vector<float> samples, int64_t rate) {
  if (rate == kTargetRate) return samples;
  return resampleTo16k(samples, rate);
}

}  // namespace

std::vector<float> decodePCMAudio(std::string_view bytes, int64_t sampleRate, std::string_view encoding) {
  if (!acceptRate(sampleRate)) return {};
  std::vector<float> samples;
  if (encoding == "float32") {
    samples.reserve(bytes.size() / 4);
    for (size_t offset = 0; offset + 4 <= bytes.size(); offset += 4) samples.push_back(readFloat(bytes, offset));
    if (!acceptFinite(samples)) return {};
  } else {
    samples.reserve(bytes.size() / 2);
    for (size_t offset = 0; offset + 2 <= bytes.size(); offset += 2) samples.push_back(readInt16(bytes, offset));
  }
  return toTargetRate(std::move(samples), sampleRate);
}

std::optional<std::vector<float>> decodeWAVAudio(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") return std::nullopt;
  std::optional<std::string_view> format;
  std::optional<std::string_view> data;
  size_t offset = 12;
  while (offset + 8 <= bytes.size() && !(format && data)) {
    const std::string_view id = bytes.substr(offset, 4);
    const uint64_t declared = readU32(bytes, offset + 4);
    const size_t start = offset + 8;
    const size_t available = bytes.size() - start;
    // Streaming writers put 0xFFFFFFFF in a size they do not know yet.
    const size_t size = declared == 0xFFFFFFFFu || declared > available ? available : static_cast<size_t>(declared);
    if (id == "fmt ") format = bytes.substr(start, size);
    else if (id == "data") data = bytes.substr(start, size);
    // Chunks are padded to an even size.
    offset = start + size + (size & 1);
  }
  if (!format || !data || format->size() < 16) return std::nullopt;
  const uint16_t channels = readU16(*format, 2);
  const int64_t rate = readU32(*format, 4);
  const uint16_t bits = readU16(*format, 14);
  if (channels == 0 || (bits != 16 && bits != 32)) return std::nullopt;
  if (!acceptRate(rate)) return std::nullopt;
  const size_t sampleBytes = bits / 8;
  const size_t frameBytes = sampleBytes * channels;
  std::vector<float> samples;
  samples.reserve(data->size() / frameBytes);
  for (size_t frame = 0; frame + frameBytes <= data->size(); frame += frameBytes) {
    float sum = 0;
    for (size_t c = 0; c < channels; ++c) {
      const size_t at = frame + c * sampleBytes;
      sum += bits == 32 ? readFloat(*data, at) : readInt16(*data, at);
    }
    samples.push_back(channels == 1 ? sum : sum / static_cast<float>(channels));
  }
  if (bits == 32 && !acceptFinite(samples)) return std::nullopt;
  samples = toTargetRate(std::move(samples), rate);
  if (samples.empty()) return std::nullopt;
  return samples;
}

size_t countNonFinite(std::span<const float> samples) {
  return static_cast<size_t>(std::count_if(samples.begin(), samples.end(), [](float s) { return !std::isfinite(s); }));
}

std::vector<float> resampleTo16k(std::span<const float> samples, int64_t fromRate) {
  if (fromRate <= 0 || samples.empty()) return {};
  const double ratio = static_cast<double>(fromRate) / static_cast<double>(kTargetRate);
  const auto count = static_cast<size_t>(static_cast<uint64_t>(samples.size()) * kTargetRate /
                                         static_cast<uint64_t>(fromRate));
  std::vector<float> out(count);
  const size_t last = samples.size() - 1;
  for (size_t i = 0; i < count; ++i) {
    const double position = static_cast<double>(i) * ratio;
    const size_t j = std::min(static_cast<size_t>(position), last);
    const size_t k = std::min(j + 1, last);
    const auto f = static_cast<float>(position - static_cast<double>(j));
    out[i] = samples[j] * (1 - f) + samples[k] * f;
  }
  return out;
}

}  // namespace voxlet
