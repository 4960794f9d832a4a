#pragma once
// The files WeSpeaker's hub holds for a trained model, built from a speaker
// encoder package (writeSpeakerEncoderPackage): avg_model.pt, the torch.save
// zip of the state dict with a margin head ("projection.weight") and float
// batch counters as model averaging leaves them, and config.yaml with the
// training configuration's keys. For download and refusal tests that need no
// PyTorch; the reference against PyTorch itself is
// tests/neural/wespeaker_checkpoint_reference.py.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.h"
#include "support/nemo_checkpoint_writer.h"

namespace voxlet::testing {

struct WeSpeakerFiles {
  std::vector<NemoTensor> tensors;  // in state-dict order, extra entries included
  std::string config;
  std::string checkpoint() const { return torchCheckpointZip(tensors, "avg_model"); }
};

Result<WeSpeakerFiles> weSpeakerFilesFromPackage(const std::filesystem::path& package);

// The published model's config.yaml keys for a ResNet34 of 80 bands and `embedDim` values.
std::string weSpeakerConfig(int embedDim = 256);

}  // namespace voxlet::testing
