#pragma once
// Writes tiny GLiNER2 heads in the model folder's layout
// ("<name>.mlpackage/model.safetensors", tensor names and metadata as the
// conversion script writes them) with deterministic random weights, and a
// small Unigram tokenizer at tokenizer/tokenizer.json.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "platform/result.h"

namespace voxlet::testing {

struct GLiNER2HeadShape {
  int hidden = 16;
  int countClasses = 20;  // count_pred logits
  int positions = 20;     // learned instance positions of count_embed
  std::string dtype = "F32";  // matrices; biases and embeddings stay F32 as the converter keeps them
  bool classifier = true;
  uint32_t seed = 7;
};

// span_rep, count_pred, count_embed_1 … count_embed_5 and (optionally) classifier.
Status writeGLiNER2Heads(const std::filesystem::path& directory, const GLiNER2HeadShape& shape = {});
// A checkpoint folder as GLiNER2 publishes it, holding the same heads (under
// "span_rep.", "count_pred.", "count_embed.", "classifier.") beside a stand-in
// encoder (only the tensors the converter reads its shape from), config.json,
// encoder_config/config.json and tokenizer.json.
Status writeGLiNER2Checkpoint(const std::filesystem::path& directory, const GLiNER2HeadShape& shape = {});
// tokenizer/tokenizer.json: Metaspace + Unigram over a few English pieces.
Status writeGLiNER2Tokenizer(const std::filesystem::path& directory);

}  // namespace voxlet::testing
