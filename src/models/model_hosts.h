#pragma once
// Where models are downloaded from. Both hosts are user defaults (so tests and
// mirrors can point them elsewhere); a missing or empty value means the
// default. Read at the start of each download.
//   "modelHubBaseURL"      the model hub (Whisper files, language-model files)
//   "modelArchiveBaseURL"  the maker's file server (GLiNER2 and speaker-embedding archives)

#include <string>

#include "models/model_layout.h"
#include "platform/user_defaults.h"

namespace voxlet {

inline constexpr const char* kModelHubBaseURLKey = "modelHubBaseURL";
inline constexpr const char* kModelArchiveBaseURLKey = "modelArchiveBaseURL";
inline constexpr const char* kDefaultModelHubBaseURL = "https://huggingface.co";
inline constexpr const char* kDefaultModelArchiveBaseURL = "https://files.voxlet.app";

// Without a trailing slash.
std::string modelHubBaseURL(const UserDefaults& defaults);
std::string modelArchiveBaseURL(const UserDefaults& defaults);

// hub + "/ggerganov/whisper.cpp/resolve/main/" + the model's file name
std::string whisperModelURL(const UserDefaults& defaults, WhisperModel model);
// archive host + "/macos/models/gliner2.tar.gz"
std::string entityModelArchiveURL(const UserDefaults& defaults);
// archive host + "/macos/models/speaker-embedding.tar.gz"
std::string speakerEmbeddingArchiveURL(const UserDefaults& defaults);

}  // namespace voxlet
