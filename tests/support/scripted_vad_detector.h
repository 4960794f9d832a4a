#pragma once
// A voice-activity detector whose answers are scripted chunk by chunk: a
// probability, an optional event, or a failure. The script is shared, so a
// test keeps reading it after the processor took the detector.

#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/ml/voice_activity_detector.h"

namespace voxlet::testing {

struct ScriptedVadStep {
  float probability = 0;
  std::optional<VadEventKind> event;
  bool fail = false;
};

struct VadScript {
  std::deque<ScriptedVadStep> steps;
  float idleProbability = 0;  // when the script has run out
  std::vector<float> frames;  // the per-frame probabilities every step gives (empty: none)
  // Frames run ahead of their chunk: none unless a frame size is set; then
  // each whole frame offered takes the next scripted probability (else 0).
  size_t leadingFrameSamples = 0;
  std::deque<float> leadingProbabilities;
  size_t leadingSamplesRun = 0;        // since the last chunk
  std::vector<size_t> chunkLeadingSamples;  // per chunk, the samples run ahead of it
  int stepCalls = 0;
  int freshStates = 0;
  std::vector<size_t> chunkSizes;
  VadSegmentationConfig lastConfig;
  int lastDecimals = -1;

  void add(int count, float probability, std::optional<VadEventKind> firstEvent = std::nullopt) {
    for (int i = 0; i < count; ++i) steps.push_back({probability, i == 0 ? firstEvent : std::nullopt, false});
  }
};

class ScriptedVoiceActivityDetector final : public VoiceActivityDetector {
 public:
  explicit ScriptedVoiceActivityDetector(std::shared_ptr<VadScript> script) : script_(std::move(script)) {}

  VadStreamState makeStreamState() override {
    ++script_->freshStates;
    return {};
  }
  Result<VadStreamResult> processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                                const VadSegmentationConfig& config, int timeDecimals) override {
    ++script_->stepCalls;
    script_->chunkSizes.push_back(chunk.size());
    script_->chunkLeadingSamples.push_back(std::exchange(script_->leadingSamplesRun, 0));
    script_->lastConfig = config;
    script_->lastDecimals = timeDecimals;
    ScriptedVadStep step{script_->idleProbability, std::nullopt, false};
    if (!script_->steps.empty()) {
      step = script_->steps.front();
      script_->steps.pop_front();
    }
    if (step.fail) return Error("scripted detector failure");
    VadStreamResult result{state, std::nullopt, step.probability, script_->frames};
    result.state.processedSamples += static_cast<int64_t>(chunk.size());
    if (step.event) result.event = VadStreamEvent{*step.event, result.state.processedSamples, 0};
    return result;
  }
  Result<VadLeadingFrames> processLeadingFrames(std::span<const float> samples) override {
    VadLeadingFrames result;
    if (script_->leadingFrameSamples == 0) return result;
    for (size_t at = 0; at + script_->leadingFrameSamples <= samples.size(); at += script_->leadingFrameSamples) {
      float p = 0;
      if (!script_->leadingProbabilities.empty()) {
        p = script_->leadingProbabilities.front();
        script_->leadingProbabilities.pop_front();
      }
      result.probabilities.push_back(p);
      result.samples += script_->leadingFrameSamples;
    }
    script_->leadingSamplesRun += result.samples;
    return result;
  }

 private:
  std::shared_ptr<VadScript> script_;
};

inline VoiceActivityDetectorFactory scriptedDetectorFactory(std::shared_ptr<VadScript> script) {
  return [script](VadDetectorConfig) -> Task<Result<std::unique_ptr<VoiceActivityDetector>>> {
    co_return std::unique_ptr<VoiceActivityDetector>(std::make_unique<ScriptedVoiceActivityDetector>(script));
  };
}

}  // namespace voxlet::testing
