#pragma once
// Writes a Silero VAD v5 model in whisper.cpp's ggml layout with seeded
// random weights: loads and runs like the real model, but its probabilities
// mean nothing. Also offers damaged variants for the loader's checks.

#include <cstdint>
#include <filesystem>

namespace voxlet::testing {

enum class SileroModelDamage { none, truncated, wrongHparams, missingTensor, wrongTensorType, hugeTypeString };

void writeSileroModel(const std::filesystem::path& path, uint32_t seed = 1,
                      SileroModelDamage damage = SileroModelDamage::none);

}  // namespace voxlet::testing
