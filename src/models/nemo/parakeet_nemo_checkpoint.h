#pragma once
// What the Parakeet conversion reads of a .nemo before its weights: the
// model config, the SentencePiece tokenizer and the PyTorch checkpoint
// members of the tar (in place in a plain tar, unpacked under names of our
// own into a scratch folder from a gzip one), and the config's values,
// checked against the settings the Parakeet engine hard-codes. Blocking;
// thread-safe for distinct scratch folders. Used by parakeet_nemo_converter.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "models/nemo/archive_reading.h"
#include "platform/result.h"

namespace voxlet {

struct NemoParts {
  std::string config;
  std::string tokenizer;
  FileRegion weights;
  std::optional<std::filesystem::path> scratch;  // folder of members unpacked from a gzip tar
};

// A gzip tar's members are unpacked into `scratchFolder` (emptied first);
// the caller removes it.
Result<NemoParts> openNemo(const std::filesystem::path& nemo, const std::filesystem::path& scratchFolder);

struct ParakeetNemoConfig {
  std::optional<int> heads, layers, subsampling, audioCtx, maxTokens, kernel, fft, mels;
  std::vector<uint32_t> durations;
  bool xscaling = true;  // NeMo's default when the key is absent
};

// Refused (kNemoCheckpointRefused) for a config the Parakeet engine cannot
// run, or one without TDT durations or encoder.n_heads.
Result<ParakeetNemoConfig> readParakeetNemoConfig(const std::string& text);

}  // namespace voxlet
