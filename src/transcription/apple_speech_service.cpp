#include "transcription/apple_speech_service.h"

namespace voxlet {

AppleSpeechService& AppleSpeechService::shared() {
  static AppleSpeechService instance;
  return instance;
}

Task<std::pair<std::optional<std::string>, double>> AppleSpeechService::transcribe(const std::vector<float>&) {
  co_return std::pair<std::optional<std::string>, double>{std::nullopt, 0.0};
}

}  // namespace voxlet
