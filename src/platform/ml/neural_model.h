#pragma once
// A neural network with fixed, named inputs and one output, read as 32-bit
// floats in row-major order. Backends: our ggml graphs over weight files, and
// scripted fakes in tests.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/result.h"

namespace voxlet {

struct NeuralInput {
  std::vector<int64_t> shape;
  std::vector<float> floats;   // set for float inputs
  std::vector<int32_t> ints;   // set for int32 inputs

  static NeuralInput floatTensor(std::vector<int64_t> shape, std::vector<float> values) {
    return {std::move(shape), std::move(values), {}};
  }
  static NeuralInput intTensor(std::vector<int64_t> shape, std::vector<int32_t> values) {
    return {std::move(shape), {}, std::move(values)};
  }
};

using NeuralInputs = std::map<std::string, NeuralInput>;

class NeuralModel {
 public:
  virtual ~NeuralModel() = default;
  // Not thread-safe: callers serialise predictions on one model.
  virtual Result<std::vector<float>> predict(const NeuralInputs& inputs) = 0;
};

}  // namespace voxlet
