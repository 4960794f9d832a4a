#pragma once
// Generates a Parakeet TDT model file in the Parakeet port's ggml format with
// random weights: it loads and runs, its tokens are noise. The defaults make a
// tiny model (64 wide, 1 layer, 128 pieces, about 0.5 MB); realShape() has the
// 0.6B model's dimensions (about 1.2 GB in f16).

#include <cstdint>
#include <filesystem>

namespace voxlet::testing {

struct ParakeetModelShape {
  int32_t vocab = 128;
  int32_t audioCtx = 3000;  // mel frames
  int32_t state = 64;
  int32_t heads = 2;
  int32_t layers = 1;
  int32_t subsamplingChannels = 16;
  int32_t convKernel = 9;
  int32_t predDim = 64;
  int32_t predLayers = 1;
  int32_t ftype = 0;  // 0: all f32; 1: f16 matrices
  uint32_t seed = 11;
  // Every frame decodes to the blank with a one-frame duration: decoding
  // visits each encoder frame and emits no text (benchmarks hold it short).
  bool blankDecoding = false;

  static ParakeetModelShape realShape() { return {8192, 5000, 1024, 8, 24, 256, 9, 640, 2, 1, 11}; }
};

bool writeParakeetModel(const std::filesystem::path& path, const ParakeetModelShape& shape = {});

// A copy of the f16 model `from` with its f16 matrices in Q8_0 (ftype 7), as
// the app's conversion writes them by default.
bool writeParakeetEightBitCopy(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace voxlet::testing
