#pragma once
// Loads the GLiNER2 model folder for GLiNER2Service on ggml: the encoder
// (DeBERTa), the span, count and count-embedding heads, the optional
// classifier, each from its "<name>.mlpackage" package, and the Unigram
// tokenizer from "tokenizer/tokenizer.json". A missing required package or
// tokenizer fails the load with an error that names it.
//
// Thread-safety: loads run one at a time (GLiNER2Service holds its load lock);
// the returned models follow NeuralModel's contract.

#include <filesystem>
#include <string>

#include "context/gliner2_service.h"
#include "neural/deberta_encoder.h"

namespace voxlet {

class GLiNER2FolderLoader final : public GLiNER2ModelLoader {
 public:
  // `threads` 0 applies the project's thread rule (platform/compute_threads.h).
  explicit GLiNER2FolderLoader(int threads = 0, DebertaPrecision precision = DebertaPrecision::int8);

  std::string markerFile() const override;
  Result<GLiNER2Models> loadModels(const std::filesystem::path& directory) override;
  Result<GLiNER2Encode> loadTokenizer(const std::filesystem::path& directory) override;

  // Everything but the encoder: span_rep, count_pred, count_embed_1 … 5 and,
  // when its package exists, classifier.
  static Status loadHeads(const std::filesystem::path& directory, int threads, GLiNER2Models& into);

 private:
  int threads_;
  DebertaPrecision precision_;
};

}  // namespace voxlet
