#include "app/speech_model_work.h"

namespace voxlet {

std::optional<std::string> modelStartRefusal(const SpeechModelWork& work) {
  if (work.downloading) return waitForDownloadText(displayName(*work.downloading));
  if (work.loading) return std::string(kWaitForModelLoad);
  return std::nullopt;
}

std::string waitForDownloadText(std::string_view model) {
  return "Wait for the " + std::string(model) + " download to finish.";
}

}  // namespace voxlet
