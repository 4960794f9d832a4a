#pragma once
// The parts of a Qwen3 model folder's "config.json" that the runtime uses,
// read and checked. Only the Qwen3 decoder architecture is accepted; only the
// mlx affine quantisation with 4 bits (or none) is accepted for its matrices.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace voxlet {

struct Qwen3Config {
  int hiddenSize = 0;
  int intermediateSize = 0;
  int layerCount = 0;
  int headCount = 0;
  int keyValueHeadCount = 0;
  int headDim = 0;
  int vocabularySize = 0;
  float rmsNormEps = 1e-6f;
  float ropeTheta = 1000000.0f;
  bool tieWordEmbeddings = false;
  // Absent when the matrices are stored unquantised.
  std::optional<int> quantizationGroupSize;
  int quantizationBits = 0;
  std::vector<int> eosTokenIds;

  static Result<Qwen3Config> parse(std::string_view json);
};

}  // namespace voxlet
