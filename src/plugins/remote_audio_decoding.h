#pragma once
// Decoding of the audio that remote devices send through the relay: bare
// little-endian mono samples ("raw") or a WAV file with the canonical 44-byte
// header, both into 16 kHz float samples (linear interpolation for other
// rates). Pure functions; thread-safe.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace voxlet {

// Rates outside this range are refused: they are no audio a device records,
// and a tiny rate would upsample a small chunk into a huge one.
inline constexpr int64_t kMinRemoteSampleRate = 8000;
inline constexpr int64_t kMaxRemoteSampleRate = 192000;
bool isAcceptedRemoteSampleRate(int64_t sampleRate);

// "float32" reads 32-bit floats, any other encoding 16-bit signed integers
// divided by 32767; a trailing partial sample is ignored. Empty for a rate
// outside the accepted range.
std::vector<float> decodePCMAudio(std::string_view bytes, int64_t sampleRate, std::string_view encoding);

// Nothing for 44 bytes or fewer, a sample width other than 16 or 32 bits, a
// rate outside the accepted range, or when no samples result.
std::optional<std::vector<float>> decodeWAVAudio(std::string_view bytes);

// Linear interpolation to 16 kHz; output length = input length × 16000 / rate,
// rounded down.
std::vector<float> resampleTo16k(const std::vector<float>& samples, int64_t sampleRate);

}  // namespace voxlet

namespace voxlet {
// The sample rate in a WAV header (32-bit at byte offset 24), when the bytes
// are longer than the header.
std::optional<int64_t> wavSampleRate(std::string_view bytes);
}  // namespace voxlet
