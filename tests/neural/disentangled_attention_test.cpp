// The one-node disentangled attention against the formula computed in
// doubles, for both kernels and as a graph node on several threads.

#include "neural/disentangled_attention.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "ggml.h"
#include "neural/ggml_network.h"
#include "support/safetensors_writer.h"

namespace voxlet {
namespace {

struct Case {
  const char* name;
  int heads, headSize, reach, n;
  std::vector<int> maskedKeys;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Head sizes that are and are not a whole number of vectors; windows from
// one token to the full 128 and to the last the reach allows.
const Case kCases[] = {
    {"full_window", 3, 64, 127, 128, {}},
    {"full_window_with_holes", 2, 64, 127, 128, {0, 5, 127}},
    {"short_input", 2, 64, 127, 37, {20}},
    {"one_token", 2, 64, 127, 1, {}},
    {"odd_head_size", 3, 20, 127, 100, {3, 4}},
    {"reach_bounds_the_window", 2, 24, 40, 41, {40}},
};

struct Inputs {
  int hidden;
  std::vector<float> qkv;  // rows of queries, keys, values side by side
  std::vector<float> positionKeys, positionQueries, mask;
};

Inputs inputsFor(const Case& c) {
  Inputs in;
  in.hidden = c.heads * c.headSize;
  const size_t table = static_cast<size_t>(2 * c.reach + 1) * in.hidden;
  in.qkv = testing::randomValues(static_cast<size_t>(3 * in.hidden) * c.n, 41, 1.5f);
  in.positionKeys = testing::randomValues(table, 42, 1.5f);
  in.positionQueries = testing::randomValues(table, 43, 1.5f);
  if (!c.maskedKeys.empty()) {
    in.mask.assign(static_cast<size_t>(c.n), 0.0f);
    for (int j : c.maskedKeys) in.mask[static_cast<size_t>(j)] = -std::numeric_limits<float>::infinity();
  }
  return in;
}

// softmax(scale·(q·k + q·Pk[i-j] + k·Pq[i-j]) + mask) · v per head, in doubles.
std::vector<double> expected(const Case& c, const Inputs& in, float scale) {
  const int h3 = 3 * in.hidden;
  std::vector<double> out(static_cast<size_t>(in.hidden) * c.n, 0.0);
  for (int head = 0; head < c.heads; ++head)
    for (int i = 0; i < c.n; ++i) {
      std::vector<double> p(static_cast<size_t>(c.n));
      double largest = -1e300;
      for (int j = 0; j < c.n; ++j) {
        const size_t row = static_cast<size_t>(i - j + c.reach) * in.hidden;
        double s = 0;
        for (int d = 0; d < c.headSize; ++d) {
          const size_t col = static_cast<size_t>(head * c.headSize + d);
          const double q = in.qkv[static_cast<size_t>(i) * h3 + col];
          const double k = in.qkv[static_cast<size_t>(j) * h3 + in.hidden + col];
          s += q * k + q * in.positionKeys[row + col] + k * in.positionQueries[row + col];
        }
        s *= scale;
        if (!in.mask.empty() && std::isinf(in.mask[static_cast<size_t>(j)])) s = -1e300;
        p[static_cast<size_t>(j)] = s;
        largest = std::max(largest, s);
      }
      double total = 0;
      for (double& v : p) total += v = v == -1e300 ? 0.0 : std::exp(v - largest);
      for (int j = 0; j < c.n; ++j)
        for (int d = 0; d < c.headSize; ++d) {
          const size_t col = static_cast<size_t>(head * c.headSize + d);
          out[static_cast<size_t>(i) * in.hidden + col] +=
              p[static_cast<size_t>(j)] / total * in.qkv[static_cast<size_t>(j) * h3 + 2 * in.hidden + col];
        }
    }
  return out;
}

class DisentangledAttentionTest : public ::testing::TestWithParam<Case> {};

TEST_P(DisentangledAttentionTest, BothKernelsMatchTheFormula) {
  const Case& c = GetParam();
  const Inputs in = inputsFor(c);
  const float scale = 1.0f / std::sqrt(3.0f * static_cast<float>(c.headSize));
  const DisentangledAttention attention(c.heads, c.headSize, c.reach, scale, in.positionKeys, in.positionQueries);
  ASSERT_GE(attention.maxTokens(), c.n);
  const auto want = expected(c, in, scale);
  const float* rows = in.qkv.data();
  for (const auto kernel : {AttentionKernel::automatic, AttentionKernel::portable}) {
    SCOPED_TRACE(kernel == AttentionKernel::automatic ? "automatic" : "portable");
    const auto got = attention.run(rows, rows + in.hidden, rows + 2 * in.hidden, 3 * in.hidden, c.n, in.mask, kernel);
    ASSERT_EQ(got.size(), want.size());
    double worst = 0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
    EXPECT_LT(worst, 2e-5);
  }
}

// The node reads thirds of one product through strided views and splits
// heads and query blocks between threads; any thread count gives the direct
// call's answer, and a key mask given as a graph input is honoured.
TEST_P(DisentangledAttentionTest, GraphNodeOnSeveralThreadsMatchesTheDirectCall) {
  const Case& c = GetParam();
  const Inputs in = inputsFor(c);
  const DisentangledAttention attention(c.heads, c.headSize, c.reach, 0.1f, in.positionKeys, in.positionQueries);
  const float* rows = in.qkv.data();
  const auto direct =
      attention.run(rows, rows + in.hidden, rows + 2 * in.hidden, 3 * in.hidden, c.n, in.mask, AttentionKernel::automatic);
  for (const int threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    GgmlCompute compute(threads);
    auto out = compute.run([&](wsp_ggml_context* ctx, GraphInputs& inputs) -> Result<wsp_ggml_tensor*> {
      wsp_ggml_tensor* qkv = inputs.floats(in.qkv, {3 * in.hidden, c.n});
      auto third = [&](int which) {
        return wsp_ggml_view_2d(ctx, qkv, in.hidden, c.n, qkv->nb[1], sizeof(float) * which * in.hidden);
      };
      wsp_ggml_tensor* mask = in.mask.empty() ? nullptr : inputs.floats(in.mask, {c.n});
      return attention.apply(ctx, third(0), third(1), third(2), mask);
    });
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(*out, direct);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, DisentangledAttentionTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace voxlet
