#include "neural/deberta_encoder.h"

namespace voxlet {

Result<std::unique_ptr<NeuralModel>> loadDebertaEncoder(const std::filesystem::path&, int) {
  return Error("no runtime for the GLiNER2 encoder yet");
}

}  // namespace voxlet
