#pragma once
// Writes a GLiNER2 encoder package (a folder holding model.safetensors with
// the DeBERTa-v2 tensor names and the hyperparameters as metadata) with
// random weights: tiny shapes for tests, the base model's for benchmarks.
// Values come from a fixed seed, one stream per tensor, and are made one
// tensor at a time.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/result.h"
#include "support/safetensors_writer.h"

namespace voxlet::testing {

struct DebertaEncoderShape {
  int hiddenSize = 32;
  int layerCount = 2;
  int headCount = 4;
  int intermediateSize = 64;
  int vocabSize = 300;
  int positionBuckets = 256;
  int maxRelativePositions = 512;
  float layerNormEps = 1e-7f;
  std::string matrixType = "F32";  // matrices and embeddings; norms and biases are always F32
  uint32_t seed = 1;

  // DeBERTa-v3-base with room for GLiNER2's special tokens.
  static DebertaEncoderShape base() { return {768, 12, 12, 3072, 128011, 256, 512, 1e-7f, "F16", 1}; }
};

std::map<std::string, std::string> debertaEncoderMetadata(const DebertaEncoderShape& shape);
// Every tensor of the package, in file order (tests drop or change some).
std::vector<LazyTensorToWrite> debertaEncoderTensors(const DebertaEncoderShape& shape);

Status writeDebertaEncoderPackage(const std::filesystem::path& package, const DebertaEncoderShape& shape);

}  // namespace voxlet::testing
