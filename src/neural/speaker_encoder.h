#pragma once
// The speaker encoder (a WeSpeaker-style ResNet: BasicBlocks over a log-mel
// image, mean and standard deviation over time, one linear layer) on ggml, as
// a NeuralModel: "feats" [1, frames, mels] float32 → the embedding values.
// The weight layout is described in src/neural/README.md.
//
// Thread-safety: a loaded encoder runs one prediction at a time (the caller
// serialises, as NeuralModel says); its weights are immutable.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ml/neural_model.h"
#include "platform/result.h"

namespace voxlet {

// The features a weight file was made for: the log-mel front end of
// SpeakerFeatures (300 frames), or Kaldi filterbanks with per-utterance mean
// normalisation as WeSpeaker's checkpoints were trained on (KaldiFbankFeatures).
enum class SpeakerFrontEnd { logMel, kaldiFbankCmn };

struct SpeakerEncoderConfig {
  std::vector<int> numBlocks = {3, 4, 6, 3};
  int channels = 32;   // of the stem and layer1; doubled by each later layer
  int featDim = 80;    // mel bands
  int embedDim = 256;
  float batchNormEps = 1e-5f;
  SpeakerFrontEnd frontEnd = SpeakerFrontEnd::logMel;  // metadata "frontend"; absent: log-mel

  // From the weight file's "__metadata__"; unknown or unsupported values fail.
  static Result<SpeakerEncoderConfig> fromMetadata(const std::map<std::string, std::string>& metadata);
  std::map<std::string, std::string> toMetadata() const;
};

inline constexpr const char* kSpeakerEncoderWeightsFile = "model.safetensors";

// How the convolutions compute: in 8-bit integers (batch-norm folded into
// weights rounded per output channel, each pixel's channels rounded between
// their own bounds; about four times faster, embeddings within a cosine of
// 0.999 of the float network's), or in the weights' own precision.
enum class SpeakerEncoderPrecision { int8, weights };

// `package` is the package folder (SpeakerEmbedding.mlpackage) holding model.safetensors.
Result<std::unique_ptr<NeuralModel>> loadSpeakerEncoder(
    const std::filesystem::path& package, int threads,
    SpeakerEncoderPrecision precision = SpeakerEncoderPrecision::int8);

// The front end the package's weight file names (read from its header alone).
Result<SpeakerFrontEnd> speakerEncoderFrontEnd(const std::filesystem::path& package);

}  // namespace voxlet
