#pragma once
// Writes small safetensors files for tests: float values stored as F32, F16 or
// BF16, shapes outermost first.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/result.h"

namespace voxlet::testing {

struct TensorToWrite {
  std::string name;
  std::vector<int64_t> shape;
  std::vector<float> values;
  std::string dtype = "F32";  // "F32", "F16" or "BF16"
};

Status writeSafetensors(const std::filesystem::path& file, const std::vector<TensorToWrite>& tensors,
                        const std::map<std::string, std::string>& metadata = {});

// A tensor whose values are made only when it is written, so a large model
// never holds more than one tensor's values in memory.
struct LazyTensorToWrite {
  std::string name;
  std::vector<int64_t> shape;
  std::function<std::vector<float>()> values;
  std::string dtype = "F32";
};

Status writeSafetensors(const std::filesystem::path& file, const std::vector<LazyTensorToWrite>& tensors,
                        const std::map<std::string, std::string>& metadata = {});

// Deterministic values in [-scale, scale).
std::vector<float> randomValues(size_t count, uint32_t seed, float scale = 1.0f);

}  // namespace voxlet::testing
