#include "audio/wav_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

namespace voxlet {
namespace {

// Kept recordings are minutes at most; a larger "WAV" is not one of ours.
constexpr uintmax_t kMaxFileBytes = uintmax_t{1} << 31;

uint32_t u32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
uint16_t u16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

}  // namespace

Result<WAVAudio> decodeWAV(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE")
    return Error("not a WAV file (no RIFF/WAVE header)");
  std::optional<uint32_t> rate;
  size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::string_view id = bytes.substr(at, 4);
    uint32_t size = u32(bytes, at + 4);
    const size_t body = at + 8;
    if (id == "data" && (size == 0 || size > bytes.size() - body)) {
      // A recording whose writer ended before it fixed the sizes up: its
      // samples are what the file holds.
      size = static_cast<uint32_t>(std::min<size_t>(bytes.size() - body, UINT32_MAX) & ~size_t{1});
    }
    if (size > bytes.size() - body) return Error("the file is cut short (its " + std::string(id) + " chunk is incomplete)");
    if (id == "fmt ") {
      if (size < 16) return Error("the format chunk is too short");
      const uint16_t format = u16(bytes, body);
      const uint16_t channels = u16(bytes, body + 2);
      const uint16_t bits = u16(bytes, body + 14);
      if (format != 1 || channels != 1 || bits != 16)
        return Error("unsupported sample format (format " + std::to_string(format) + ", " + std::to_string(channels) +
                     " channels, " + std::to_string(bits) + " bits; expected 16-bit mono PCM)");
      rate = u32(bytes, body + 4);
      if (*rate == 0) return Error("the sample rate is zero");
    } else if (id == "data") {
      if (!rate) return Error("the samples come before the format chunk");
      if (size % 2 != 0) return Error("the data chunk holds half a sample");
      WAVAudio audio;
      audio.sampleRate = *rate;
      audio.samples.resize(size / 2);
      for (size_t i = 0; i < audio.samples.size(); ++i)
        audio.samples[i] = static_cast<float>(static_cast<int16_t>(u16(bytes, body + 2 * i))) / 32767.0f;
      return audio;
    }
    // Chunks are padded to an even length.
    at = body + size + (size & 1u);
  }
  return Error(rate ? "the file is cut short (no samples)" : "the file is cut short (no format chunk)");
}

Result<WAVAudio> readWAV(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return Error("Could not read " + name + ": " + ec.message(), ec.value());
  if (size > kMaxFileBytes) return Error("Could not read " + name + ": the file is too large for a recording");
  std::ifstream file(path, std::ios::binary);
  if (!file) return Error("Could not read " + name + ": " + std::strerror(errno), errno);
  std::string bytes(static_cast<size_t>(size), '\0');
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(file.gcount()));
  auto decoded = decodeWAV(bytes);
  if (!decoded.ok()) return Error("Could not read " + name + ": " + decoded.error().message);
  return decoded;
}

}  // namespace voxlet
