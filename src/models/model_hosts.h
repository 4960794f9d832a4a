#pragma once
// Where models are downloaded from. Both hosts are user defaults (so tests and
// mirrors can point them elsewhere), read at the start of each download.
//   "modelHubBaseURL"      the model hub (Whisper files, language-model files);
//                          missing or empty means the public hub
//   "modelArchiveBaseURL"  the file server of the speaker-embedding archive;
//                          there is no built-in one, so nothing is fetched
//                          until the user sets it
//   "entityModelRepo"      the hub repository ("owner/name") holding the
//                          converted GLiNER2 folder (scripts/convert-gliner2.py);
//                          none is built in, as no such folder is published

#include <string>

#include "models/model_layout.h"
#include "platform/result.h"
#include "platform/user_defaults.h"

namespace voxlet {

inline constexpr const char* kModelHubBaseURLKey = "modelHubBaseURL";
inline constexpr const char* kModelArchiveBaseURLKey = "modelArchiveBaseURL";
inline constexpr const char* kEntityModelRepoKey = "entityModelRepo";
inline constexpr const char* kDefaultModelHubBaseURL = "https://huggingface.co";

// Without a trailing slash; the archive host is "" when not set.
std::string modelHubBaseURL(const UserDefaults& defaults);
std::string modelArchiveBaseURL(const UserDefaults& defaults);

// Error codes of a download refused for want of an address.
inline constexpr int kModelArchiveHostNotSet = 2601;
inline constexpr int kEntityModelRepoNotSet = 2602;

// hub + "/ggerganov/whisper.cpp/resolve/main/" + the model's file name
std::string whisperModelURL(const UserDefaults& defaults, WhisperModel model);
// hub + "/" + repo + "/resolve/main", to which the entity download appends
// each file's path in the model folder; without a repo (or with one that is
// not "owner/name"), an error that names the key to set and the settings file.
Result<std::string> entityModelRepoURL(const UserDefaults& defaults);
// archive host + "/macos/models/speaker-embedding.tar.gz"; without a host, an
// error that names the key to set and the settings file.
Result<std::string> speakerEmbeddingArchiveURL(const UserDefaults& defaults);

}  // namespace voxlet
