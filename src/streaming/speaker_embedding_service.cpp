#include "streaming/speaker_embedding_service.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "neural/speaker_encoder.h"
#include "platform/log.h"
#include "platform/compute_threads.h"
#include "platform/paths.h"
#include "streaming/speaker_features.h"

namespace voxlet {

namespace {

constexpr const char* kPackage = "SpeakerEmbedding.mlpackage";

void logLine(LogLevel level, const std::string& text) { log(level, LogCategory::Audio, "[SpeakerEmbed] " + text); }

Result<std::unique_ptr<NeuralModel>> loadEncoder(const std::filesystem::path& package) {
  // One embedding every two seconds of speech: a few cores are plenty, and
  // the transcription beside it keeps the rest.
  const int threads = std::clamp(static_cast<int>(usableCores()) / 2, 1, 4);
  return loadSpeakerEncoder(package, threads);
}

}  // namespace

// The model and the DSP state of one load; a call in flight keeps its own reference.
struct SpeakerEmbeddingService::Loaded {
  std::unique_ptr<NeuralModel> model;
  SpeakerFrontEnd frontEnd = SpeakerFrontEnd::logMel;
  SpeakerFeatures features;
  KaldiFbankFeatures kaldiFeatures;
  std::mutex predicting;  // the network runs one prediction at a time
};

SpeakerEmbeddingService& SpeakerEmbeddingService::shared() {
  static SpeakerEmbeddingService instance;
  return instance;
}

std::filesystem::path SpeakerEmbeddingService::modelDirectory() {
  return paths::modelsDirectory() / "speaker-embedding";
}

SpeakerEmbeddingService::SpeakerEmbeddingService() : SpeakerEmbeddingService(modelDirectory()) {}

SpeakerEmbeddingService::SpeakerEmbeddingService(std::filesystem::path directory, ModelLoader loader)
    : directory_(std::move(directory)), loader_(loader ? std::move(loader) : ModelLoader(loadEncoder)) {}

SpeakerEmbeddingService::~SpeakerEmbeddingService() = default;

std::shared_ptr<SpeakerEmbeddingService::Loaded> SpeakerEmbeddingService::snapshot() const {
  std::lock_guard lock(stateLock_);
  return loaded_;
}

bool SpeakerEmbeddingService::isLoaded() const { return snapshot() != nullptr; }

void SpeakerEmbeddingService::loadModel() {
  std::lock_guard lock(loadLock_);
  if (isLoaded()) return;
  const auto package = directory_ / kPackage;
  std::error_code ec;
  if (!std::filesystem::exists(package, ec)) {
    logLine(LogLevel::WARN, "Model not found at " + directory_.string());
    return;
  }
  const auto started = std::chrono::steady_clock::now();
  auto model = loader_(package);
  if (!model.ok()) {
    logLine(LogLevel::ERROR, "Failed to load: " + model.error().message);
    return;
  }
  auto state = std::make_shared<Loaded>();
  state->model = std::move(model).value();
  // A network without a weight file of ours (a test's) takes the log-mel front end.
  if (std::filesystem::exists(package / kSpeakerEncoderWeightsFile, ec)) {
    auto frontEnd = speakerEncoderFrontEnd(package);
    if (!frontEnd.ok()) {
      logLine(LogLevel::ERROR, "Failed to load: " + frontEnd.error().message);
      return;
    }
    state->frontEnd = *frontEnd;
  }
  {
    std::lock_guard stateLock(stateLock_);
    loaded_ = std::move(state);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  logLine(LogLevel::INFO, "Model loaded in " + formatFixed(seconds, 1) + "s");
}

void SpeakerEmbeddingService::unloadModel() {
  std::lock_guard lock(loadLock_);
  std::shared_ptr<Loaded> released;
  {
    std::lock_guard stateLock(stateLock_);
    released = std::move(loaded_);
    loaded_.reset();
  }
  released.reset();  // the last reference, unless a call is still computing
  logLine(LogLevel::INFO, "Model unloaded");
}

std::optional<std::vector<float>> SpeakerEmbeddingService::embedding(std::span<const float> samples) {
  const std::shared_ptr<Loaded> state = snapshot();
  if (!state || !state->model || samples.size() < static_cast<size_t>(minSamples)) return std::nullopt;

  NeuralInputs inputs;
  if (state->frontEnd == SpeakerFrontEnd::kaldiFbankCmn) {
    // As WeSpeaker embeds an utterance: every frame (up to the cap), no padding.
    std::vector<float> feats = state->kaldiFeatures.modelInput(samples);
    const int frames = static_cast<int>(feats.size() / KaldiFbankFeatures::numMels);
    inputs["feats"] = NeuralInput::floatTensor({1, frames, KaldiFbankFeatures::numMels}, std::move(feats));
  } else {
    inputs["feats"] = NeuralInput::floatTensor({1, SpeakerFeatures::numFrames, SpeakerFeatures::numMels},
                                               state->features.modelInput(samples));
  }
  Result<std::vector<float>> output = Error("not run");
  {
    std::lock_guard lock(state->predicting);
    output = state->model->predict(inputs);
  }
  if (!output.ok()) {
    logLine(LogLevel::ERROR, "Inference failed: " + output.error().message);
    return std::nullopt;
  }
  if (output->size() < static_cast<size_t>(embeddingDim)) {
    logLine(LogLevel::ERROR, "Inference failed: the model gave " + std::to_string(output->size()) +
                                 " values, expected at least " + std::to_string(embeddingDim));
    return std::nullopt;
  }
  std::vector<float> values(output->begin(), output->begin() + embeddingDim);
  float sum = 0.0f;
  for (float v : values) sum += v * v;
  const float length = std::sqrt(sum);
  // Zero or not a number: returned as they are (the tracker discards such).
  if (length > 0.0f) {
    const float scale = 1.0f / length;
    for (float& v : values) v *= scale;
  }
  return values;
}

}  // namespace voxlet
