#pragma once
// Speaker embeddings: one second or more of 16 kHz mono speech becomes 256
// unit-length values from 80-band log-mel features and a speaker-encoder
// network in ~/.voxlet/models/speaker-embedding.
//
// load/unload serialise on a lock and may run on any thread; `embedding` runs
// on the caller's thread (the speaker tracker) and stays safe against an
// unload on another thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/ml/neural_model.h"
#include "platform/result.h"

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

  // Prepares the network of a package folder (SpeakerEmbedding.mlpackage).
  using ModelLoader = std::function<Result<std::unique_ptr<NeuralModel>>(const std::filesystem::path& package)>;

  static SpeakerEmbeddingService& shared();
  static std::filesystem::path modelDirectory();

  SpeakerEmbeddingService();
  // Another model folder and network loader (tests); no loader: the ggml encoder.
  explicit SpeakerEmbeddingService(std::filesystem::path directory, ModelLoader loader = nullptr);
  ~SpeakerEmbeddingService() override;
  SpeakerEmbeddingService(const SpeakerEmbeddingService&) = delete;
  SpeakerEmbeddingService& operator=(const SpeakerEmbeddingService&) = delete;

  // Never fails to the caller: trouble is logged and leaves the model unloaded.
  void loadModel();
  void unloadModel();

  bool isLoaded() const override;
  // Works on the model and features of the moment it starts: an unload
  // meanwhile frees them only after the call.
  std::optional<std::vector<float>> embedding(std::span<const float> samples) override;

 private:
  struct Loaded;
  std::shared_ptr<Loaded> snapshot() const;

  std::filesystem::path directory_;
  ModelLoader loader_;
  std::mutex loadLock_;            // serialises loadModel and unloadModel
  mutable std::mutex stateLock_;   // guards loaded_ (held only to copy or swap it)
  std::shared_ptr<Loaded> loaded_;
};

}  // namespace voxlet
