#pragma once
// The GLiNER2 text encoder (DeBERTa-v3: disentangled attention over relative
// position buckets) on ggml, as a NeuralModel: "input_ids" and
// "attention_mask" [1, 128] int32 → 128 rows of hidden-size floats.

#include <filesystem>
#include <memory>

#include "platform/ml/neural_model.h"
#include "platform/result.h"

namespace voxlet {

// `package` is the encoder's package folder (encoder.mlpackage).
Result<std::unique_ptr<NeuralModel>> loadDebertaEncoder(const std::filesystem::path& package, int threads);

}  // namespace voxlet
