#include "app/transcriber_availability.h"

namespace voxlet {

std::optional<std::string> nothingToTranscribeReason(ProcessingMode mode, bool localModelUsable, bool cloudAddressSet,
                                                     bool modelSetAside) {
  const char* noModel = nullptr;
  switch (mode) {
    case ProcessingMode::localOnly: noModel = kNoTranscriberLocalOnly; break;
    case ProcessingMode::automatic: noModel = kNoTranscriberAuto; break;
    case ProcessingMode::apiOnly: break;
  }
  if (modelSetAside && noModel) noModel = kSetAsideModel;
  switch (mode) {
    case ProcessingMode::localOnly:
      if (!localModelUsable) return std::string(noModel);
      return std::nullopt;
    case ProcessingMode::apiOnly:
      if (!cloudAddressSet) return std::string(kNoTranscriberApiOnly);
      return std::nullopt;
    case ProcessingMode::automatic:
      if (!localModelUsable && !cloudAddressSet) return std::string(noModel);
      return std::nullopt;
  }
  return std::nullopt;
}

bool isNothingToTranscribeMessage(const std::string& message) {
  return message == kNoTranscriberAuto || message == kNoTranscriberLocalOnly || message == kNoTranscriberApiOnly ||
         message == kSetAsideModel;
}

}  // namespace voxlet
