#include "streaming/speaker_embedding_service.h"

#include "platform/log.h"
#include "platform/paths.h"

namespace voxlet {

SpeakerEmbeddingService& SpeakerEmbeddingService::shared() {
  static SpeakerEmbeddingService instance;
  return instance;
}

std::filesystem::path SpeakerEmbeddingService::modelDirectory() {
  return paths::modelsDirectory() / "speaker-embedding";
}

SpeakerEmbeddingService::SpeakerEmbeddingService() = default;
SpeakerEmbeddingService::~SpeakerEmbeddingService() = default;

void SpeakerEmbeddingService::loadModel() {
  log(LogLevel::WARN, LogCategory::Audio,
      "[SpeakerEmbed] Model not found at " + modelDirectory().string());
}

void SpeakerEmbeddingService::unloadModel() { log(LogLevel::INFO, LogCategory::Audio, "[SpeakerEmbed] Model unloaded"); }

bool SpeakerEmbeddingService::isLoaded() const { return false; }

std::optional<std::vector<float>> SpeakerEmbeddingService::embedding(std::span<const float>) { return std::nullopt; }

}  // namespace voxlet
