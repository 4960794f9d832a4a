#pragma once
// Speaker embeddings: one second or more of 16 kHz mono speech becomes 256
// unit-length values from 80-band log-mel features and a speaker-encoder
// network in ~/.voxlet/models/speaker-embedding.
//
// load/unload serialise on a lock and may run on any thread; `embedding` runs
// on the caller's thread (the speaker tracker) and stays safe against an
// unload on another thread.

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace voxlet {

// What the speaker tracker needs; tests script it.
class SpeakerEmbedder {
 public:
  virtual ~SpeakerEmbedder() = default;
  virtual bool isLoaded() const = 0;
  // None while unloaded, for fewer than `minSamples` samples, or on failure.
  virtual std::optional<std::vector<float>> embedding(std::span<const float> samples) = 0;
};

class SpeakerEmbeddingService final : public SpeakerEmbedder {
 public:
  static constexpr int minSamples = 16000;
  static constexpr int embeddingDim = 256;

  static SpeakerEmbeddingService& shared();
  static std::filesystem::path modelDirectory();

  SpeakerEmbeddingService();
  ~SpeakerEmbeddingService() override;
  SpeakerEmbeddingService(const SpeakerEmbeddingService&) = delete;
  SpeakerEmbeddingService& operator=(const SpeakerEmbeddingService&) = delete;

  // Never fails to the caller: trouble is logged and leaves the model unloaded.
  void loadModel();
  void unloadModel();

  bool isLoaded() const override;
  std::optional<std::vector<float>> embedding(std::span<const float> samples) override;
};

}  // namespace voxlet
