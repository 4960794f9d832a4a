#pragma once
// Choosing the next token from a model's logits: the repetition penalty over
// recent tokens, then greedy choice at temperature 0 or nucleus (top-p)
// sampling otherwise. Pure functions plus a seeded random source, so a test
// can check each rule on a handful of numbers.

#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace voxlet {

// Divides positive logits and multiplies negative ones by `penalty` for every
// distinct token among `recentTokens`.
void applyRepetitionPenalty(std::span<float> logits, std::span<const int> recentTokens, float penalty);

// Index of the largest logit (the first one on ties).
int greedyToken(std::span<const float> logits);

// Samples from softmax(logits / temperature) restricted to the smallest set
// of most likely tokens whose probability reaches `topP`. `uniform` is a draw
// in [0, 1).
int sampleTopP(std::span<const float> logits, float temperature, float topP, double uniform);

}  // namespace voxlet
