#include "app/transcriber_availability.h"

namespace voxlet {

std::optional<std::string> nothingToTranscribeReason(ProcessingMode mode, bool localModelUsable, bool cloudAddressSet) {
  switch (mode) {
    case ProcessingMode::localOnly:
      if (!localModelUsable) return std::string(kNoTranscriberLocalOnly);
      return std::nullopt;
    case ProcessingMode::apiOnly:
      if (!cloudAddressSet) return std::string(kNoTranscriberApiOnly);
      return std::nullopt;
    case ProcessingMode::automatic:
      if (!localModelUsable && !cloudAddressSet) return std::string(kNoTranscriberAuto);
      return std::nullopt;
  }
  return std::nullopt;
}

bool isNothingToTranscribeMessage(const std::string& message) {
  return message == kNoTranscriberAuto || message == kNoTranscriberLocalOnly || message == kNoTranscriberApiOnly;
}

}  // namespace voxlet
