#include "llm/token_sampler.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_set>

namespace voxlet {

void applyRepetitionPenalty(std::span<float> logits, std::span<const int> recentTokens, float penalty) {
  std::unordered_set<int> seen;
  for (int token : recentTokens) {
    if (token < 0 || token >= static_cast<int>(logits.size()) || !seen.insert(token).second) continue;
    float& logit = logits[token];
    logit = logit < 0 ? logit * penalty : logit / penalty;
  }
}

int greedyToken(std::span<const float> logits) {
  return static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
}

int sampleTopP(std::span<const float> logits, float temperature, float topP, double uniform) {
  if (logits.empty()) return 0;
  if (temperature <= 0.0f) return greedyToken(logits);
  const float maxLogit = *std::max_element(logits.begin(), logits.end());
  std::vector<int> order(logits.size());
  std::iota(order.begin(), order.end(), 0);
  std::vector<double> weights(logits.size());
  double total = 0.0;
  for (size_t i = 0; i < logits.size(); ++i) {
    weights[i] = std::exp((static_cast<double>(logits[i]) - maxLogit) / temperature);
    total += weights[i];
  }
  std::sort(order.begin(), order.end(), [&](int a, int b) { return weights[a] > weights[b]; });
  // Keep the head of the distribution up to topP of the mass.
  const double keepMass = std::clamp(static_cast<double>(topP), 0.0, 1.0) * total;
  size_t kept = 0;
  double keptMass = 0.0;
  while (kept < order.size()) {
    keptMass += weights[order[kept]];
    ++kept;
    if (keptMass >= keepMass) break;
  }
  double target = uniform * keptMass;
  for (size_t i = 0; i < kept; ++i) {
    target -= weights[order[i]];
    if (target < 0.0) return order[i];
  }
  return order[kept - 1];
}

}  // namespace voxlet
