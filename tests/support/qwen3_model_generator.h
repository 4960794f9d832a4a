#pragma once
// Writes a Qwen3 model folder in the hub's mlx format (config.json, 4-bit
// affine safetensors with an index, tokenizer.json and the other tokenizer
// files) with random weights, for tests (tiny shapes) and benchmarks (the
// real 1.7B shapes). Weights are drawn from a fixed seed, one stream per
// tensor, and streamed to disk, so even the 1 GB model needs little memory.
//
// The tokenizer is a small byte-level BPE: the 256 byte symbols, merges that
// spell a few words (see `kGeneratedTokenizerWords`), and the Qwen chat tokens.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.h"

namespace voxlet::testing {

struct Qwen3ModelShape {
  int hiddenSize = 64;
  int intermediateSize = 128;
  int layerCount = 2;
  int headCount = 4;
  int keyValueHeadCount = 2;
  int headDim = 16;
  int vocabularySize = 0;  // 0: the tokenizer's size rounded up to 64
  int groupSize = 64;
  bool tieWordEmbeddings = true;
  uint64_t seed = 1;

  static Qwen3ModelShape qwen3_1_7B() {
    return {2048, 6144, 28, 16, 8, 128, 151936, 64, true, 1};
  }
};

extern const std::vector<std::string> kGeneratedTokenizerWords;

// The tokenizer.json the generator writes.
std::string generatedTokenizerJson();

Status writeQwen3ModelFolder(const std::filesystem::path& folder, const Qwen3ModelShape& shape);

}  // namespace voxlet::testing
