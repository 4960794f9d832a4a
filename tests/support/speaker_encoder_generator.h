#pragma once
// Writes a speaker-encoder package (SpeakerEmbedding.mlpackage/model.safetensors,
// the layout of src/neural/README.md) with random weights from a fixed seed:
// small channel counts for tests, the real ResNet34 shapes for benchmarks.
// Batch-norm statistics are drawn too, so a runtime that skips them is caught.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.h"

namespace voxlet::testing {

struct SpeakerEncoderShape {
  std::vector<int> numBlocks = {3, 4, 6, 3};
  int channels = 4;
  int featDim = 80;
  int embedDim = 256;
  std::string dtype = "F32";  // of every tensor: "F32" or "F16"
  uint32_t seed = 11;

  static SpeakerEncoderShape resnet34() { return {{3, 4, 6, 3}, 32, 80, 256, "F32", 11}; }
};

// Creates `package` (a folder) and writes model.safetensors in it.
Status writeSpeakerEncoderPackage(const std::filesystem::path& package, const SpeakerEncoderShape& shape);

}  // namespace voxlet::testing

namespace voxlet::testing {

// What tests/neural/speaker_encoder_reference.py computes in float64.
struct SpeakerEncoderReference {
  std::vector<double> features;   // samples mode: 300 × 80 log-mel values
  std::vector<double> output;     // the network's raw output
  std::vector<double> embedding;  // samples mode: the unit-length embedding
};

// Runs the NumPy reference on `values`: features [frames, 80] ("feats") or
// 16 kHz samples ("samples"). Fails with the script's error output.
Result<SpeakerEncoderReference> runSpeakerEncoderReference(const std::filesystem::path& package,
                                                           const std::string& mode, const std::vector<float>& values,
                                                           const std::filesystem::path& scratch);

}  // namespace voxlet::testing
