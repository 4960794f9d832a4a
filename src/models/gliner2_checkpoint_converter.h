#pragma once
// Converts a GLiNER2 checkpoint as its hub repository publishes it into the
// entity-model folder the runtime loads (layout in src/neural/README.md).
//
// The checkpoint folder holds the files GLiNER2's own loader reads:
//   config.json                 the extractor's settings (counting_layer, max_width)
//   encoder_config/config.json  the DeBERTa-v2 encoder's settings
//   model.safetensors           every weight, under the model's module names
//   tokenizer.json              the DeBERTa-v3 Unigram tokenizer with GLiNER2's tokens
// Each module's tensors become one package ("<name>.mlpackage/model.safetensors")
// without the module's prefix, the hyperparameters in the file's metadata;
// the tokenizer goes to tokenizer/tokenizer.json and manifest.json lists every
// file with its size and SHA-256 (so the folder can itself be published).
//
// Both of GLiNER2's count layers convert: "count_lstm" (GRU and projector) and
// "count_lstm_v2" (GRU and a small transformer); config.json says which, and
// the tensors must agree. Anything else is refused with kGliner2CheckpointRefused.
//
// The folder is written beside `outputFolder` under a temporary name and
// renamed into place when complete, so a failure never leaves a partial model
// under its name (an earlier folder there is replaced only on success, so
// that a kill leaves one of the two: model_replacement.h).
// Tensors are converted one at a time, so memory stays small. Blocking; run
// it on a worker. Thread-safe.

#include <filesystem>

#include "platform/result.h"

namespace voxlet {

inline constexpr int kGliner2CheckpointRefused = 2704;

// The checkpoint's files, relative to its folder (and its hub repository).
inline constexpr std::string_view kGliner2ConfigFile = "config.json";
inline constexpr std::string_view kGliner2EncoderConfigFile = "encoder_config/config.json";
inline constexpr std::string_view kGliner2WeightsFile = "model.safetensors";
inline constexpr std::string_view kGliner2TokenizerFile = "tokenizer.json";

struct Gliner2ConversionOptions {
  // Storage of the matrices; vectors (biases, norms) stay F32.
  enum class Matrices { f16, f32 };
  Matrices matrices = Matrices::f16;
};

Status convertGliner2Checkpoint(const std::filesystem::path& downloaded, const std::filesystem::path& outputFolder,
                                const Gliner2ConversionOptions& options = {});

}  // namespace voxlet
