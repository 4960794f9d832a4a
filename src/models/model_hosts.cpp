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

Result<std::string> entityModelRepoURL(const UserDefaults& defaults) {
  std::string repo = defaults.stringForKey(kEntityModelRepoKey).value_or("");
  while (!repo.empty() && repo.back() == '/') repo.pop_back();
  // The name goes into the URL's path: "owner/name" of plain characters only.
  const auto plain = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'; };
  const auto slash = repo.find('/');
  const bool valid = slash != std::string::npos && slash > 0 && slash + 1 < repo.size() &&
                     repo.find('/', slash + 1) == std::string::npos && repo.find("..") == std::string::npos &&
                     std::all_of(repo.begin(), repo.end(), [&](char c) { return c == '/' || plain(c); });
  if (!valid) {
    const std::string problem = repo.empty() ? "No entity model repository is set"
                                             : "The entity model repository \"" + repo + "\" is not of the form owner/name";
    return Error(problem +
                     ", so the entity model is not downloaded. To download it, convert the GLiNER2 checkpoint with "
                     "scripts/convert-gliner2.py, publish the folder on the model hub and set \"" +
                     kEntityModelRepoKey + "\" to its name (owner/name) in " + UserDefaults::defaultFile().string() + ".",
                 kEntityModelRepoNotSet);
  }
  return modelHubBaseURL(defaults) + "/" + repo + "/resolve/main";
}

Result<std::string> speakerEmbeddingArchiveURL(const UserDefaults& defaults) {
  return archiveURL(defaults, "/macos/models/speaker-embedding.tar.gz", "speaker-embedding");
}

}  // namespace voxlet
