// The attention over the F16 key-value cache against the same attention in
// doubles, on the layout the model hands it: queries as a view of a wider
// projection, grouped heads, tokens each seeing the cells up to their own
// position, and cells past the last position holding anything.

#include "llm/cached_attention.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <limits>
#include <ostream>
#include <vector>

#include "ggml.h"
#include "neural/ggml_network.h"
#include "support/case_name.h"
#include "support/relative_error.h"
#include "support/safetensors_writer.h"

namespace voxlet {
namespace {

struct Case {
  const char* name;
  int64_t headDim, heads, keyValueHeads, cells;
  int64_t tokens, firstPosition;
};

const Case kCases[] = {
    {"one decoded token, two heads per key-value head", 128, 16, 8, 256, 1, 69},
    {"a prompt of ragged length from the start", 128, 4, 2, 64, 13, 0},
    {"four heads per key-value head", 64, 8, 2, 40, 3, 30},
    {"the test model's small heads", 16, 4, 2, 32, 5, 3},
    {"one key-value head for every head", 32, 3, 3, 16, 2, 9},
    {"a head size off the vector width", 12, 2, 1, 16, 4, 0},
    {"the first token alone", 32, 2, 2, 8, 1, 0},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

float roundedToHalf(float value) { return wsp_ggml_fp16_to_fp32(wsp_ggml_fp32_to_fp16(value)); }

struct Inputs {
  std::vector<float> projection;  // [tokens][heads + 1][headDim]: a head that is not a query's, then the queries
  std::vector<float> keys, values;  // [cells][keyValueHeads][headDim]
  std::vector<int32_t> positions;
};

Inputs inputsFor(const Case& c) {
  Inputs in;
  in.projection = testing::randomValues(static_cast<size_t>(c.tokens * (c.heads + 1) * c.headDim), 21, 2.0f);
  const size_t cacheSize = static_cast<size_t>(c.cells * c.keyValueHeads * c.headDim);
  in.keys = testing::randomValues(cacheSize, 22, 2.0f);
  in.values = testing::randomValues(cacheSize, 23, 1.0f);
  for (int64_t t = 0; t < c.tokens; ++t) in.positions.push_back(static_cast<int32_t>(c.firstPosition + t));
  // Cells no token sees yet: a cache's memory as it was.
  for (size_t i = static_cast<size_t>((c.firstPosition + c.tokens) * c.keyValueHeads * c.headDim); i < cacheSize; ++i)
    in.keys[i] = in.values[i] = std::numeric_limits<float>::quiet_NaN();
  return in;
}

// out[token][head][headDim] in doubles, keys and values rounded to F16.
std::vector<double> reference(const Case& c, const Inputs& in) {
  std::vector<double> out(static_cast<size_t>(c.tokens * c.heads * c.headDim), 0.0);
  const int64_t group = c.heads / c.keyValueHeads;
  const double scale = 1.0 / std::sqrt(static_cast<double>(c.headDim));
  for (int64_t t = 0; t < c.tokens; ++t)
    for (int64_t h = 0; h < c.heads; ++h) {
      const float* q = in.projection.data() + (t * (c.heads + 1) + h + 1) * c.headDim;  // after the skipped head
      const int64_t kv = h / group, seen = in.positions[static_cast<size_t>(t)] + 1;
      auto cell = [&](const std::vector<float>& cache, int64_t j, int64_t d) {
        return roundedToHalf(cache[static_cast<size_t>((j * c.keyValueHeads + kv) * c.headDim + d)]);
      };
      std::vector<double> weights(static_cast<size_t>(seen));
      double largest = -std::numeric_limits<double>::infinity();
      for (int64_t j = 0; j < seen; ++j) {
        double dot = 0;
        for (int64_t d = 0; d < c.headDim; ++d) dot += double(q[d]) * cell(in.keys, j, d);
        largest = std::max(largest, weights[static_cast<size_t>(j)] = dot * scale);
      }
      double sum = 0;
      for (double& w : weights) sum += w = std::exp(w - largest);
      for (int64_t j = 0; j < seen; ++j)
        for (int64_t d = 0; d < c.headDim; ++d)
          out[static_cast<size_t>((t * c.heads + h) * c.headDim + d)] +=
              weights[static_cast<size_t>(j)] / sum * cell(in.values, j, d);
    }
  return out;
}

// Tokens [first, first + count) of the case.
Result<std::vector<float>> attend(const Case& c, const Inputs& in, int threads, int64_t first, int64_t count) {
  GgmlCompute compute(threads);
  return compute.run([&](wsp_ggml_context* ctx, GraphInputs& inputs) -> Result<wsp_ggml_tensor*> {
    const int64_t row = (c.heads + 1) * c.headDim;
    wsp_ggml_tensor* projection = inputs.floats(
        std::span<const float>(in.projection).subspan(static_cast<size_t>(first * row), static_cast<size_t>(count * row)),
        {c.headDim, c.heads + 1, count});
    wsp_ggml_tensor* q = wsp_ggml_view_3d(ctx, projection, c.headDim, c.heads, count, projection->nb[1],
                                          projection->nb[2], projection->nb[1]);  // skips the first head
    auto cache = [&](const std::vector<float>& values) {
      return wsp_ggml_cast(ctx, inputs.floats(values, {c.headDim, c.keyValueHeads, c.cells}), WSP_GGML_TYPE_F16);
    };
    wsp_ggml_tensor* positions = inputs.ints(
        std::span<const int32_t>(in.positions).subspan(static_cast<size_t>(first), static_cast<size_t>(count)), {count});
    return cachedAttention(ctx, q, cache(in.keys), cache(in.values), positions,
                           1.0f / std::sqrt(static_cast<float>(c.headDim)));
  });
}

class CachedAttentionTest : public ::testing::TestWithParam<Case> {};

TEST_P(CachedAttentionTest, MatchesTheAttentionInDoublesWhateverTheThreadsOrTheBatch) {
  const Case& c = GetParam();
  const Inputs in = inputsFor(c);
  const auto one = attend(c, in, 1, 0, c.tokens);
  ASSERT_TRUE(one.ok()) << one.error().message;
  for (float value : *one) ASSERT_TRUE(std::isfinite(value));
  EXPECT_LT(testing::largestRelativeError(*one, reference(c, in)), 1e-5);

  const auto three = attend(c, in, 3, 0, c.tokens);
  ASSERT_TRUE(three.ok());
  EXPECT_EQ(*three, *one) << "3 threads";
  // A token evaluated alone, as a decoded one is, gets the bits it gets
  // inside a batch: a prompt continued from a reused cache relies on it.
  const size_t tokenFloats = static_cast<size_t>(c.heads * c.headDim);
  for (int64_t t = 0; t < c.tokens; ++t) {
    const auto alone = attend(c, in, 2, t, 1);
    ASSERT_TRUE(alone.ok());
    EXPECT_TRUE(std::equal(alone->begin(), alone->end(), one->begin() + static_cast<ptrdiff_t>(t * tokenFloats)))
        << "token " << t;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, CachedAttentionTest, ::testing::ValuesIn(kCases), testing::CaseName());

}  // namespace
}  // namespace voxlet
