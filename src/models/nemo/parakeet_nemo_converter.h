#pragma once
// Converts the published NeMo checkpoint of Parakeet TDT (a .nemo file: a tar,
// plain or gzip-compressed, of model_config.yaml, the PyTorch zip checkpoint
// model_weights.ckpt and the SentencePiece tokenizer) into the ggml file that
// the Parakeet port loads: its header of hyper-parameters, the mel filter bank
// and analysis window, the TDT durations, the vocabulary and every weight
// under the port's name and layout (matrices in f16 or q8_0, the rest in f32).
//
// The hyper-parameters come from the tensor shapes where a shape tells them,
// from the YAML where it cannot (heads, durations, subsampling), and the two
// are checked against each other. The weights are read straight out of the
// checkpoint through a strict pickle reader (no code from the file runs) and
// converted block by block, so memory stays small whatever the model's size.
//
// The result is written to a temporary file beside `target` and renamed into
// place, so a failure leaves no file under the target's name. Blocking; run
// it on a worker. Pure function of its inputs; thread-safe.

#include <filesystem>
#include <functional>

#include "platform/result.h"

namespace voxlet {

// Error code of a checkpoint whose content cannot be used (a config, tensor or
// tokenizer that does not fit the Parakeet TDT port). Beside it the readers'
// kTorchPickleRefused and kArchiveRefused may come back; any other failure is
// a file error.
inline constexpr int kNemoCheckpointRefused = 2703;
// Whether a conversion failure lies in the checkpoint itself (so fetching it
// again may help), not in reading or writing files here.
bool isCheckpointContentError(const Error& error);

struct ParakeetConversionOptions {
  // The type of the large matrices (the encoder's, the prediction and joint
  // networks'; the port gives them all one type). q8_0: ggml's 8-bit blocks
  // of 32, recorded in the file's ftype; the encoder runs about 1.5 times
  // faster on a CPU than with f16.
  enum class Matrices { f16, f32, q8_0 };
  Matrices matrices = Matrices::f16;
  // Called now and then with the fraction of weights written (worker thread).
  std::function<void(double)> progress;
  // Asked between the steps and the blocks of weights (worker thread): true
  // stops the conversion, which then fails with kParakeetConversionStopped
  // and leaves no file at the target.
  std::function<bool()> stopRequested;
};

inline constexpr int kParakeetConversionStopped = 2901;

Status convertParakeetNemo(const std::filesystem::path& nemo, const std::filesystem::path& target,
                           const ParakeetConversionOptions& options = {});

}  // namespace voxlet
