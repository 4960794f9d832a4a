#pragma once
// Real speech for front-end and speaker tests: espeak-ng speaks a text in a
// voice, sox turns it into 16 kHz mono 16-bit (no dither, so padded silence
// is digital zero), and the Kaldi filterbank reference
// (tests/streaming/kaldi_fbank_reference.py, torchaudio) reads the same file.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.h"

namespace voxlet::testing {

// Writes `wav`; `padSeconds` of silence before and after the speech.
Status speakToWav(const std::string& text, const std::string& voice, double padSeconds,
                  const std::filesystem::path& wav);

struct KaldiFbankReference {
  std::vector<float> samples;  // the WAV's samples / 32768
  std::vector<float> fbank;    // torchaudio's filterbank, frames × 80
  std::vector<float> cmn;      // the same, mean-normalised per band
};

// Debian's interpreter (/usr/bin/python3) is the one with torch and torchaudio.
std::string torchPython();

Result<KaldiFbankReference> runKaldiFbankReference(const std::filesystem::path& wav);

}  // namespace voxlet::testing
