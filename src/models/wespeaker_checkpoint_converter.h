#pragma once
// Converts a published WeSpeaker ResNet speaker model, as its hub holds it
// (avg_model.pt: the torch.save zip of the averaged state dict, projection
// head included; config.yaml: the training configuration), into the package
// the speaker encoder loads: <package>/model.safetensors in the layout of
// src/neural/README.md, every tensor F32, batch norms as trained.
//
// The configuration is checked against what the runtime computes: a
// BasicBlock ResNet (ResNet18/ResNet34), statistics pooling (TSTP), a single
// embedding layer, 80 filterbank bands of 25 ms every 10 ms at 16 kHz; the
// tensor shapes must agree with it. The file's metadata names the front end
// ("frontend": "kaldi-fbank-cmn"), so the service feeds the model the
// features it was trained on. The projection head (projection.*) and batch
// counters are left out. No code from the checkpoint runs (strict pickle
// reader).
//
// Written into a hidden sibling folder and renamed to `package` when
// complete; an existing `package` is replaced so that a kill leaves one of
// the two (model_replacement.h). Blocking; pure function of its inputs;
// thread-safe.

#include <filesystem>

#include "platform/result.h"

namespace voxlet {

inline constexpr const char* kWeSpeakerCheckpointFile = "avg_model.pt";
inline constexpr const char* kWeSpeakerConfigFile = "config.yaml";

// Error code of a checkpoint or configuration the runtime cannot use (beside
// kTorchPickleRefused and kArchiveRefused from the readers).
inline constexpr int kWeSpeakerCheckpointRefused = 2704;

// `downloaded` holds avg_model.pt and config.yaml.
Status convertWeSpeakerCheckpoint(const std::filesystem::path& downloaded, const std::filesystem::path& package);

}  // namespace voxlet
