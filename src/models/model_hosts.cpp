#include "models/model_hosts.h"

namespace voxlet {

namespace {
std::string baseFrom(const UserDefaults& defaults, const char* key, const char* fallback) {
  std::string base = defaults.stringForKey(key).value_or("");
  if (base.empty()) base = fallback;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}
Result<std::string> archiveURL(const UserDefaults& defaults, const char* path, const char* model) {
  const std::string base = modelArchiveBaseURL(defaults);
  if (base.empty())
    return Error(std::string("No model archive address is set, so the ") + model +
                     " model is not downloaded. To download it, set \"" + kModelArchiveBaseURLKey +
                     "\" to the address of a server that holds it in " + UserDefaults::defaultFile().string() + ".",
                 kModelArchiveHostNotSet);
  return base + path;
}

}  // namespace

std::string modelHubBaseURL(const UserDefaults& defaults) {
  return baseFrom(defaults, kModelHubBaseURLKey, kDefaultModelHubBaseURL);
}

std::string modelArchiveBaseURL(const UserDefaults& defaults) { return baseFrom(defaults, kModelArchiveBaseURLKey, ""); }

std::string whisperModelURL(const UserDefaults& defaults, WhisperModel model) {
  return modelHubBaseURL(defaults) + "/ggerganov/whisper.cpp/resolve/main/" + std::string(rawValue(model));
}

std::string parakeetCheckpointURL(const UserDefaults& defaults) {
  return modelHubBaseURL(defaults) + "/nvidia/parakeet-tdt-0.6b-v3/resolve/main/" +
         std::string(model_layout::kParakeetCheckpointFileName);
}

Result<std::string> entityModelArchiveURL(const UserDefaults& defaults) {
  return archiveURL(defaults, "/macos/models/gliner2.tar.gz", "entity");
}

std::string speakerEmbeddingModelURL(const UserDefaults& defaults) {
  return modelHubBaseURL(defaults) + "/voxlet/speaker-embedding/resolve/main/" +
         std::string(model_layout::kSpeakerEmbeddingPackage) + "/model.safetensors";
}

}  // namespace voxlet
