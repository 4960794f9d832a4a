#include "support/deberta_encoder_generator.h"

#include <cmath>
#include <cstdio>

namespace voxlet::testing {

std::map<std::string, std::string> debertaEncoderMetadata(const DebertaEncoderShape& shape) {
  char eps[32];
  std::snprintf(eps, sizeof eps, "%.9g", static_cast<double>(shape.layerNormEps));
  return {{"hidden_size", std::to_string(shape.hiddenSize)},
          {"num_hidden_layers", std::to_string(shape.layerCount)},
          {"num_attention_heads", std::to_string(shape.headCount)},
          {"intermediate_size", std::to_string(shape.intermediateSize)},
          {"vocab_size", std::to_string(shape.vocabSize)},
          {"position_buckets", std::to_string(shape.positionBuckets)},
          {"max_relative_positions", std::to_string(shape.maxRelativePositions)},
          {"layer_norm_eps", eps}};
}

std::vector<LazyTensorToWrite> debertaEncoderTensors(const DebertaEncoderShape& shape) {
  std::vector<LazyTensorToWrite> tensors;
  uint32_t seed = shape.seed * 7919u;
  const int64_t hidden = shape.hiddenSize;
  auto matrix = [&](const std::string& name, int64_t rows, int64_t columns, float scale) {
    tensors.push_back({name, {rows, columns},
                       [count = static_cast<size_t>(rows * columns), s = ++seed, scale] {
                         return randomValues(count, s, scale);
                       },
                       shape.matrixType});
  };
  auto linear = [&](const std::string& name, int64_t out, int64_t in) {
    matrix(name + ".weight", out, in, 1.5f / std::sqrt(static_cast<float>(in)));
    tensors.push_back({name + ".bias", {out}, [out, s = ++seed] { return randomValues(static_cast<size_t>(out), s, 0.1f); }});
  };
  auto norm = [&](const std::string& name) {
    tensors.push_back({name + ".weight", {hidden}, [hidden, s = ++seed] {
                         auto values = randomValues(static_cast<size_t>(hidden), s, 0.2f);
                         for (auto& v : values) v += 1.0f;
                         return values;
                       }});
    tensors.push_back({name + ".bias", {hidden}, [hidden, s = ++seed] { return randomValues(static_cast<size_t>(hidden), s, 0.1f); }});
  };
  const int span = shape.positionBuckets > 0 ? shape.positionBuckets : shape.maxRelativePositions;
  // The largest tensor by far (128k rows at real shapes): a cheaper stream.
  tensors.push_back({"embeddings.word_embeddings.weight", {shape.vocabSize, hidden},
                     [count = static_cast<size_t>(shape.vocabSize) * static_cast<size_t>(hidden), s = ++seed] {
                       std::vector<float> values(count);
                       uint64_t state = 0x9e3779b97f4a7c15ull * (s + 1);
                       for (auto& value : values) {
                         state = state * 6364136223846793005ull + 1442695040888963407ull;
                         value = static_cast<float>(static_cast<int32_t>(state >> 32)) * (1.0f / 2147483648.0f);
                       }
                       return values;
                     },
                     shape.matrixType});
  norm("embeddings.LayerNorm");
  for (int i = 0; i < shape.layerCount; ++i) {
    const std::string prefix = "encoder.layer." + std::to_string(i) + ".";
    linear(prefix + "attention.self.query_proj", hidden, hidden);
    linear(prefix + "attention.self.key_proj", hidden, hidden);
    linear(prefix + "attention.self.value_proj", hidden, hidden);
    linear(prefix + "attention.output.dense", hidden, hidden);
    norm(prefix + "attention.output.LayerNorm");
    linear(prefix + "intermediate.dense", shape.intermediateSize, hidden);
    linear(prefix + "output.dense", hidden, shape.intermediateSize);
    norm(prefix + "output.LayerNorm");
  }
  matrix("encoder.rel_embeddings.weight", 2 * span, hidden, 1.0f);
  norm("encoder.LayerNorm");
  return tensors;
}

Status writeDebertaEncoderPackage(const std::filesystem::path& package, const DebertaEncoderShape& shape) {
  std::error_code error;
  std::filesystem::create_directories(package, error);
  if (error) return Error("Cannot create " + package.string() + ": " + error.message());
  return writeSafetensors(package / "model.safetensors", debertaEncoderTensors(shape), debertaEncoderMetadata(shape));
}

}  // namespace voxlet::testing
