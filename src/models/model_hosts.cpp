#include "models/model_hosts.h"

#include <algorithm>
#include <cctype>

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

std::string whisperModelURL(const UserDefaults& defaults, WhisperModel model) {
  return modelHubBaseURL(defaults) + "/ggerganov/whisper.cpp/resolve/main/" + std::string(rawValue(model));
}

std::string parakeetCheckpointURL(const UserDefaults& defaults) {
  return modelHubBaseURL(defaults) + "/nvidia/parakeet-tdt-0.6b-v3/resolve/main/" +
         std::string(model_layout::kParakeetCheckpointFileName);
}

Result<std::string> entityModelRepoURL(const UserDefaults& defaults) {
  std::string repo = defaults.stringForKey(kEntityModelRepoKey).value_or("");
  while (!repo.empty() && repo.back() == '/') repo.pop_back();
  if (repo.empty()) repo = kDefaultEntityModelRepo;
  // The name goes into the URL's path: "owner/name" of plain characters only.
  const auto plain = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'; };
  const auto slash = repo.find('/');
  const bool valid = slash != std::string::npos && slash > 0 && slash + 1 < repo.size() &&
                     repo.find('/', slash + 1) == std::string::npos && repo.find("..") == std::string::npos &&
                     std::all_of(repo.begin(), repo.end(), [&](char c) { return c == '/' || plain(c); });
  if (!valid) {
    return Error("The entity model repository \"" + repo +
                     "\" is not of the form owner/name, so the entity model is not downloaded. Set \"" +
                     kEntityModelRepoKey + "\" to a hub repository (owner/name) in " +
                     UserDefaults::defaultFile().string() + ", or remove it to use " + kDefaultEntityModelRepo + ".",
                 kEntityModelRepoNotSet);
  }
  return modelHubBaseURL(defaults) + "/" + repo + "/resolve/main";
}

std::string speakerEmbeddingCheckpointURL(const UserDefaults& defaults, const std::string& file) {
  return modelHubBaseURL(defaults) + "/Wespeaker/wespeaker-voxceleb-resnet34/resolve/main/" + file;
}

std::string voiceActivityModelURL(const UserDefaults& defaults) {
  return modelHubBaseURL(defaults) + "/ggml-org/whisper-vad/resolve/main/" +
         std::string(model_layout::kVoiceActivityModelFileName);
}

}  // namespace voxlet
