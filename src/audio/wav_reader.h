#pragma once
// Reads back the WAV files the recorder keeps (see wav_writer.h): 16-bit
// integer PCM, one channel. Other chunks before or after the samples are
// skipped, so a file another tool wrote in that format reads too. A sample
// chunk that announces no samples or more than the file holds (a recording
// whose writer ended before it fixed its header up) is mended from the
// file's length: what the file holds is read, to its last whole sample.
// Anything else — no RIFF/WAVE header, another sample format, a file cut
// short in its header — is an error naming the file, never a partial read.
//
// Free functions, no state; any thread.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace voxlet {

struct WAVAudio {
  std::vector<float> samples;  // in [-1, 1]: the stored value / 32767, as the writer scaled it
  uint32_t sampleRate = 0;
};

// Decodes a whole file held in memory.
Result<WAVAudio> decodeWAV(std::string_view bytes);

// Reads and decodes `path`; the error text names the file.
Result<WAVAudio> readWAV(const std::filesystem::path& path);

}  // namespace voxlet
