#include "audio/wav_writer.h"

#include <algorithm>
#include <limits>

#include "platform/files.h"

namespace voxlet {

namespace {

void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void putU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

constexpr uint64_t kMaxSamples = (uint64_t{std::numeric_limits<uint32_t>::max()} - 36) / 2;

}  // namespace

int16_t wavSampleFromFloat(float sample) {
  if (sample < 1.0f) return static_cast<int16_t>(std::max(sample, -1.0f) * 32767.0f);
  return 32767;  // 1.0 and above, and NaN
}

Result<std::string> encodeWAV(std::span<const float> samples, int64_t sampleRate) {
  if (sampleRate < 0 || sampleRate > std::numeric_limits<int32_t>::max())
    return Error("Invalid WAV sample rate: " + std::to_string(sampleRate));
  if (samples.size() > kMaxSamples) return Error("Too many samples for a WAV file: " + std::to_string(samples.size()));
  const uint32_t n = static_cast<uint32_t>(samples.size());
  std::string out;
  out.reserve(44 + size_t{2} * n);
  appendWAVHeader(out, static_cast<uint32_t>(sampleRate), 2 * n);
  for (float s : samples) appendWAVSample(out, s);
  return out;
}

void appendWAVHeader(std::string& out, uint32_t sampleRate, uint32_t dataBytes) {
  out += "RIFF";
  putU32(out, 36 + dataBytes);
  out += "WAVEfmt ";
  putU32(out, 16);
  putU16(out, 1);
  putU16(out, 1);
  putU32(out, sampleRate);
  putU32(out, 2 * sampleRate);
  putU16(out, 2);
  putU16(out, 16);
  out += "data";
  putU32(out, dataBytes);
}

void appendWAVSample(std::string& out, float sample) { putU16(out, static_cast<uint16_t>(wavSampleFromFloat(sample))); }

Status writeWAV(std::span<const float> samples, int64_t sampleRate, const std::filesystem::path& path) {
  auto bytes = VOXLET_TRY(encodeWAV(samples, sampleRate));
  return writeFileAtomically(path, bytes, 0600);
}

}  // namespace voxlet
