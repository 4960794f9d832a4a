#pragma once
// Where models are downloaded from. The hub and the entity repository are user
// defaults (so tests and mirrors can point them elsewhere), read at the start
// of each download.
//   "modelHubBaseURL"      the model hub (Whisper files, the Parakeet checkpoint,
//                          language-model files, the speaker-embedding checkpoint, the
//                          entity model, the voice-activity weights); missing or
//                          empty means the public hub
//   "entityModelRepo"      the hub repository ("owner/name") of the entity
//                          model: a GLiNER2 checkpoint as GLiNER2 publishes it
//                          (converted after the download) or a folder already
//                          in the runtime's layout with its manifest.json;
//                          missing or empty means GLiNER2's base model

#include <string>

#include "models/model_layout.h"
#include "platform/result.h"
#include "platform/user_defaults.h"

namespace voxlet {

inline constexpr const char* kModelHubBaseURLKey = "modelHubBaseURL";
inline constexpr const char* kEntityModelRepoKey = "entityModelRepo";
inline constexpr const char* kDefaultModelHubBaseURL = "https://huggingface.co";
inline constexpr const char* kDefaultEntityModelRepo = "fastino/gliner2-base-v1";

// Without a trailing slash.
std::string modelHubBaseURL(const UserDefaults& defaults);

// Error code of a download refused for want of an address.
inline constexpr int kEntityModelRepoNotSet = 2602;

// hub + "/ggerganov/whisper.cpp/resolve/main/" + the model's file name
std::string whisperModelURL(const UserDefaults& defaults, WhisperModel model);
// hub + "/nvidia/parakeet-tdt-0.6b-v3/resolve/main/parakeet-tdt-0.6b-v3.nemo"
std::string parakeetCheckpointURL(const UserDefaults& defaults);
// hub + "/" + repo + "/resolve/main", to which the entity download appends
// each file's path in the repository; with a repo that is not "owner/name",
// an error that names the key and the settings file.
Result<std::string> entityModelRepoURL(const UserDefaults& defaults);
// hub + "/Wespeaker/wespeaker-voxceleb-resnet34/resolve/main/" + file: WeSpeaker's
// published VoxCeleb ResNet34 ("avg_model.pt", "config.yaml"), converted on the machine.
std::string speakerEmbeddingCheckpointURL(const UserDefaults& defaults, const std::string& file);
// hub + "/ggml-org/whisper-vad/resolve/main/ggml-silero-v5.1.2.bin"
std::string voiceActivityModelURL(const UserDefaults& defaults);

}  // namespace voxlet
