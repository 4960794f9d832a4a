#pragma once
// Decoding of the audio chunks that remote devices send: raw little-endian
// mono samples or WAV files, both turned into 16 kHz mono floats. Rates
// outside 8,000-192,000 Hz are refused with a WARN line (a zero or negative
// rate would divide by zero; a tiny one would upsample without bound).
// Float samples that are not finite numbers (NaN, infinities) are refused
// with the whole chunk and a WARN line: such a chunk is not audio (a sender
// that writes another format under "float32"), and the speech models turn it
// into minutes of repeated nonsense.
// Pure functions; thread-safe.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace voxlet {

inline constexpr int64_t kMinRemoteSampleRate = 8000;
inline constexpr int64_t kMaxRemoteSampleRate = 192000;

// "float32" (exactly) reads 32-bit floats, any other encoding signed 16-bit
// integers divided by 32767; bytes that do not fill a last sample are
// ignored. Other rates than 16000 are resampled. Empty for a refused rate
// or a refused chunk.
std::vector<float> decodePCMAudio(std::string_view bytes, int64_t sampleRate, std::string_view encoding);

// Reads a RIFF/WAVE file: walks its chunks to "fmt " and "data", reads 16-bit
// integer or 32-bit float samples, averages the channels of each frame and
// resamples to 16 kHz. A data chunk that claims more bytes than the file
// holds yields what is there. None for anything else, a refused rate, a
// sample that is not a finite number, or no samples.
std::optional<std::vector<float>> decodeWAVAudio(std::string_view bytes);

// The number of samples that are NaN or infinite.
size_t countNonFinite(std::span<const float> samples);

// Linear interpolation to 16 kHz: input length x 16000 / rate samples,
// rounded down. `fromRate` must be positive.
std::vector<float> resampleTo16k(std::span<const float> samples, int64_t fromRate);

}  // namespace voxlet
