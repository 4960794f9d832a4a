#pragma once
// The four small heads of GLiNER2 on ggml, each a NeuralModel read from its
// package folder ("<name>.mlpackage/model.safetensors", layout in
// src/neural/README.md). The hidden size D comes from the file's metadata, so
// the same code runs the base model (D = 768) and tiny test models.
//
//   span_rep       "token_embeddings" [1, L, D] float, "span_indices" [1, S, 2]
//                  int32 (start and end word of each span) → S × D
//   count_pred     "embedding" [1, D] → one logit per count (0 … C-1)
//   count_embed_k  "schema_embedding" [M, D] → k × M × D (instance-major);
//                  M is the number of fields: the v2 layer attends across
//                  them, so padding rows would change the others' output
//   classifier     "embeddings" [M, D] → M scores
//
// Inputs with another name, shape or element type, and span indices outside
// the L words, are errors rather than reads out of bounds.
//
// Thread-safety: one prediction at a time per model (NeuralModel's contract);
// the weights are read-only.

#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/ml/neural_model.h"
#include "platform/result.h"

namespace voxlet {

inline constexpr std::string_view kNeuralPackageWeights = "model.safetensors";

// Metadata keys of the heads' weight files.
inline constexpr std::string_view kHeadModuleKey = "module";        // "span_rep", "count_pred", ...
inline constexpr std::string_view kHeadHiddenSizeKey = "hidden_size";
inline constexpr std::string_view kHeadCountKey = "count";          // count_embed: instances produced
// count_embed: which of GLiNER2's count layers the weights are (absent means
// the GRU-and-projector one), and the v2 layer's attention heads.
inline constexpr std::string_view kHeadCountingLayerKey = "counting_layer";
inline constexpr std::string_view kHeadTransformerHeadsKey = "transformer_heads";
inline constexpr std::string_view kCountLstm = "count_lstm";
inline constexpr std::string_view kCountLstmV2 = "count_lstm_v2";

Result<std::unique_ptr<NeuralModel>> loadSpanRepHead(const std::filesystem::path& package, int threads);
Result<std::unique_ptr<NeuralModel>> loadCountPredHead(const std::filesystem::path& package, int threads);
// The package's metadata "count" must be `count` (the instances it produces).
Result<std::unique_ptr<NeuralModel>> loadCountEmbedHead(const std::filesystem::path& package, int count, int threads);
Result<std::unique_ptr<NeuralModel>> loadClassifierHead(const std::filesystem::path& package, int threads);

}  // namespace voxlet
