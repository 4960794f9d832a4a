#include "llm/token_sampler.h"

#include <gtest/gtest.h>

namespace voxlet {
namespace {

TEST(TokenSampler, RepetitionPenaltyShrinksSeenTokensOnce) {
  std::vector<float> logits = {2.0f, -2.0f, 1.0f, 3.0f};
  const std::vector<int> recent = {0, 1, 1, 0, 9, -1};  // repeats count once; bad ids are ignored
  applyRepetitionPenalty(logits, recent, 2.0f);
  EXPECT_EQ(logits, (std::vector<float>{1.0f, -4.0f, 1.0f, 3.0f}));
}

TEST(TokenSampler, GreedyTakesTheFirstLargest) {
  EXPECT_EQ(greedyToken(std::vector<float>{0.5f, 2.0f, -1.0f, 2.0f}), 1);
}

TEST(TokenSampler, TopPDrawsOnlyFromTheNucleus) {
  // Probabilities at temperature 1: about 0.665, 0.245, 0.090.
  const std::vector<float> logits = {0.0f, 2.0f, 1.0f};
  struct Case {
    float topP;
    double uniform;
    int expected;
  };
  const Case cases[] = {
      {1.0f, 0.0, 1},  {1.0f, 0.70, 2}, {1.0f, 0.95, 0},  // whole distribution
      {0.8f, 0.0, 1},  {0.8f, 0.95, 2},                   // two tokens reach 0.8
      {0.5f, 0.0, 1},  {0.5f, 0.999, 1},                  // the top token alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "topP " << c.topP << " draw " << c.uniform);
    EXPECT_EQ(sampleTopP(logits, 1.0f, c.topP, c.uniform), c.expected);
  }
  EXPECT_EQ(sampleTopP(logits, 0.0f, 1.0f, 0.99), 1);  // temperature 0 is greedy
}

}  // namespace
}  // namespace voxlet
