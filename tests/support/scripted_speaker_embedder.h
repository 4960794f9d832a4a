#pragma once
// A speaker embedder whose answers are scripted: each call takes the next
// embedding of the list (the last one repeats once the list runs out, none
// when it is empty), and records how many samples it was given.

#include <cmath>
#include <deque>
#include <optional>
#include <vector>

#include "streaming/speaker_embedding_service.h"

namespace voxlet::testing {

class ScriptedSpeakerEmbedder final : public SpeakerEmbedder {
 public:
  bool loaded = true;
  std::deque<std::vector<float>> answers;
  std::vector<size_t> sampleCounts;

  bool isLoaded() const override { return loaded; }
  std::optional<std::vector<float>> embedding(std::span<const float> samples) override {
    sampleCounts.push_back(samples.size());
    if (answers.empty()) return std::nullopt;
    std::vector<float> answer = answers.front();
    if (answers.size() > 1) answers.pop_front();
    return answer;
  }
};

// A unit vector of `dim` values: `weights` on the first axes, normalised.
inline std::vector<float> unitVector(std::vector<float> weights, size_t dim = 16) {
  std::vector<float> v(dim, 0.0f);
  float squares = 0;
  for (size_t i = 0; i < weights.size() && i < dim; ++i) {
    v[i] = weights[i];
    squares += weights[i] * weights[i];
  }
  const float norm = std::sqrt(squares);
  if (norm > 0)
    for (float& x : v) x /= norm;
  return v;
}

// The unit vector of axis `axis`.
inline std::vector<float> axis(size_t axis, size_t dim = 16) {
  std::vector<float> v(dim, 0.0f);
  v[axis] = 1.0f;
  return v;
}

}  // namespace voxlet::testing
