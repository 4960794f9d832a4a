#pragma once
// The one WAV layout the system produces: a canonical 44-byte header, 16-bit
// integer PCM, one channel, then the samples. Free functions, no state.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "platform/result.h"

namespace voxlet {

// The whole file in memory. Fails (before building anything) when the rate
// or the sample count do not fit the header's 32-bit fields.
Result<std::string> encodeWAV(std::span<const float> samples, int64_t sampleRate);

// Writes encodeWAV's bytes to `path`, replacing a file of that name, through
// a temporary sibling and a rename: a recording is private (0600) from the
// moment it exists, and a failed write leaves nothing behind. The folder
// must exist. Returns the file system's error on failure.
Status writeWAV(std::span<const float> samples, int64_t sampleRate, const std::filesystem::path& path);

// One sample as the file stores it: clamps to [-1, 1], scales by 32767 and
// truncates toward zero; NaN becomes 32767.
int16_t wavSampleFromFloat(float sample);

// The pieces encodeWAV is made of, for callers with their own size policy:
// the header announcing `dataBytes` of samples at `sampleRate`, and one
// sample as wavSampleFromFloat stores it, each appended to `out`.
void appendWAVHeader(std::string& out, uint32_t sampleRate, uint32_t dataBytes);
void appendWAVSample(std::string& out, float sample);

}  // namespace voxlet
