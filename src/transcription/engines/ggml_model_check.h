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

#include <filesystem>

#include "platform/result.h"

namespace voxlet {

Status checkWhisperModelFile(const std::filesystem::path& path);
Status checkParakeetModelFile(const std::filesystem::path& path);

}  // namespace voxlet
