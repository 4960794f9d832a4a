#pragma once
// The GLiNER2 text encoder (DeBERTa-v3: disentangled attention over relative
// position buckets) on ggml, as a NeuralModel: "input_ids" and
// "attention_mask" [1, n] int32 (n at most kDebertaMaxTokens) → n rows of
// hidden-size floats. Rows whose mask is 0 come back as zeros.
//
// The package folder holds model.safetensors with the encoder's tensors under
// their DeBERTa-v2 names and the hyperparameters in the file's metadata (see
// src/neural/README.md).
//
// Not thread-safe: one prediction at a time (the GLiNER2 inference queue).

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "platform/ml/neural_model.h"
#include "platform/result.h"

namespace voxlet {

inline constexpr int kDebertaMaxTokens = 128;

struct DebertaConfig {
  int hiddenSize = 0;
  int layerCount = 0;
  int headCount = 0;
  int intermediateSize = 0;
  int vocabSize = 0;
  int positionBuckets = 0;       // 0: relative positions are not bucketed
  int maxRelativePositions = 0;  // the value in effect (512 for DeBERTa-v3)
  float layerNormEps = 1e-7f;

  static Result<DebertaConfig> fromMetadata(const std::map<std::string, std::string>& metadata);
  // Rows of rel_embeddings: twice the attention span.
  int attentionSpan() const { return positionBuckets > 0 ? positionBuckets : maxRelativePositions; }
};

// DeBERTa's relative position of a query `relative` tokens after a key, in
// log buckets beyond half the bucket count.
int debertaBucketPosition(int relative, int buckets, int maxPosition);

// How the dense layers (query, key, value, attention output, feed-forward)
// compute: in 8-bit integers (weights rounded per output row at load, each
// token's inputs between their own bounds; several times faster, hidden
// states within about 1% of the float network's), or in the weights' own
// precision. Attention scores and softmax stay in floats.
enum class DebertaPrecision { int8, weights };

// `package` is the encoder's package folder (encoder.mlpackage). `threads`
// 0 or less: the project's rule for ggml threads, re-read at every call.
Result<std::unique_ptr<NeuralModel>> loadDebertaEncoder(const std::filesystem::path& package, int threads,
                                                        DebertaPrecision precision = DebertaPrecision::int8);

}  // namespace voxlet
