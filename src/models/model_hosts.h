#pragma once
// Where models are downloaded from. Both hosts are user defaults (so tests and
// mirrors can point them elsewhere), read at the start of each download.
//   "modelHubBaseURL"      the model hub (Whisper files, the Parakeet checkpoint,
//                          language-model files, speaker-encoder weights);
//                          missing or empty means the public hub
//   "modelArchiveBaseURL"  the file server of the GLiNER2 archive; there is no
//                          built-in one, so nothing is fetched until the user sets it

#include <string>

#include "models/model_layout.h"
#include "platform/result.h"
#include "platform/user_defaults.h"

namespace voxlet {

inline constexpr const char* kModelHubBaseURLKey = "modelHubBaseURL";
inline constexpr const char* kModelArchiveBaseURLKey = "modelArchiveBaseURL";
inline constexpr const char* kDefaultModelHubBaseURL = "https://huggingface.co";

// Without a trailing slash; the archive host is "" when not set.
std::string modelHubBaseURL(const UserDefaults& defaults);
std::string modelArchiveBaseURL(const UserDefaults& defaults);

// Error code of a download refused for want of an address.
inline constexpr int kModelArchiveHostNotSet = 2601;

// hub + "/ggerganov/whisper.cpp/resolve/main/" + the model's file name
std::string whisperModelURL(const UserDefaults& defaults, WhisperModel model);
// hub + "/nvidia/parakeet-tdt-0.6b-v3/resolve/main/parakeet-tdt-0.6b-v3.nemo"
std::string parakeetCheckpointURL(const UserDefaults& defaults);
// archive host + "/macos/models/gliner2.tar.gz"; without a host, an error
// that names the key to set and the settings file.
Result<std::string> entityModelArchiveURL(const UserDefaults& defaults);
// hub + "/voxlet/speaker-embedding/resolve/main/SpeakerEmbedding.mlpackage/model.safetensors":
// the speaker-encoder weights exactly as the runtime loads them.
std::string speakerEmbeddingModelURL(const UserDefaults& defaults);

}  // namespace voxlet
