#pragma once
// Generates a Whisper model file in whisper.cpp's legacy ggml format with
// random weights: it loads and runs, its text is noise. The defaults make the
// smallest realistic English-only model (64 wide, 1+1 layers, 51864 tokens
// with " " at id 220, f16, about 7.5 MB); tinyEnShape() has tiny.en's size,
// largeV3TurboShape() large-v3-turbo's.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace voxlet::testing {

struct WhisperModelShape {
  int32_t vocab = 51864;
  int32_t state = 64;
  int32_t heads = 2;
  int32_t encoderLayers = 1;
  int32_t decoderLayers = 1;
  int32_t ftype = 1;  // 0: all f32; 1: f16 matrices and conv kernels
  uint32_t seed = 7;
  int32_t mels = 80;

  static WhisperModelShape tinyEnShape() { return {51864, 384, 6, 4, 4, 1, 7}; }
  // Every kind of layer twice, narrow: quick to run at full precision checks.
  static WhisperModelShape twoLayerShape() { return {51864, 128, 2, 2, 2, 1, 7}; }
  // The app's default model: multilingual, 128 mel bands, 32+4 layers (about 1.6 GB).
  static WhisperModelShape largeV3TurboShape() { return {51866, 1280, 20, 32, 4, 1, 7, 128}; }
};

// Returns false when the file cannot be written.
bool writeWhisperModel(const std::filesystem::path& path, const WhisperModelShape& shape = {});

// `seconds` of 16 kHz test audio: a 440 Hz tone with a little noise.
std::vector<float> makeTestTone(double seconds, uint32_t seed = 3);

}  // namespace voxlet::testing
