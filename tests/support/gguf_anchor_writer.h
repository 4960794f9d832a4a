#pragma once
// Writes a GGUF file that llama.cpp loads as a Qwen3 model of the given
// shapes: every matrix Q4_0 with random codes (the embedding tied to the
// output), norms 1, a vocabulary of placeholder tokens. For benchmarks that
// run llama.cpp beside our runtime on the same shapes; never read by Voxlet.

#include <filesystem>

#include "platform/result.h"
#include "support/qwen3_model_generator.h"

namespace voxlet::testing {

Status writeQwen3Q40Gguf(const std::filesystem::path& file, const Qwen3ModelShape& shape);

}  // namespace voxlet::testing
