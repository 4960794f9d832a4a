#pragma once
// Structural checks of the legacy ggml model files that whisper.cpp and the
// Parakeet port load. Their loaders trust the file: a header cut short, a
// negative count or an unknown tensor type reads out of bounds or aborts the
// process, and a Whisper file without a " " token terminates it later inside
// whisper_full. Every model file is checked here before a loader sees it.
//
// The check walks the whole container (hyper-parameters, mel filters, vocab,
// every tensor record) with seeks, so it costs a few hundred reads, not a
// pass over the weights. It does not check names or shapes against the
// architecture; the loaders do that themselves and fail cleanly.
// Pure functions; thread-safe.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.h"

namespace voxlet {

// One tensor of a model file as the file stores it.
struct GgmlTensorRecord {
  std::string name;
  int32_t type = 0;  // a wsp_ggml_type
  int32_t dims = 0;
  std::array<int64_t, 4> ne{1, 1, 1, 1};  // ggml order: ne[0] is the contiguous axis
  uint64_t dataOffset = 0;                // from the start of the file
};

// On success `tensors`, when given, holds every tensor record in file order.
Status checkWhisperModelFile(const std::filesystem::path& path, std::vector<GgmlTensorRecord>* tensors = nullptr);
Status checkParakeetModelFile(const std::filesystem::path& path);

}  // namespace voxlet
