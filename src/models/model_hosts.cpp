#include "models/model_hosts.h"

namespace voxlet {

namespace {
std::string baseFrom(const UserDefaults& defaults, const char* key, const char* fallback) {
  std::string base = defaults.stringForKey(key).value_or("");
  if (base.empty()) base = fallback;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}
}  // namespace

std::string modelHubBaseURL(const UserDefaults& defaults) {
  return baseFrom(defaults, kModelHubBaseURLKey, kDefaultModelHubBaseURL);
}

std::string modelArchiveBaseURL(const UserDefaults& defaults) {
  return baseFrom(defaults, kModelArchiveBaseURLKey, kDefaultModelArchiveBaseURL);
}

std::string whisperModelURL(const UserDefaults& defaults, WhisperModel model) {
  return modelHubBaseURL(defaults) + "/ggerganov/whisper.cpp/resolve/main/" + std::string(rawValue(model));
}

std::string entityModelArchiveURL(const UserDefaults& defaults) {
  return modelArchiveBaseURL(defaults) + "/macos/models/gliner2.tar.gz";
}

std::string speakerEmbeddingArchiveURL(const UserDefaults& defaults) {
  return modelArchiveBaseURL(defaults) + "/macos/models/speaker-embedding.tar.gz";
}

}  // namespace voxlet
