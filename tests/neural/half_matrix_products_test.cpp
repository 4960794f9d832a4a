// The F16 kernel's products against the same products in doubles (on the
// F16-rounded weights) and on every thread count, over shapes at the edges of
// its tiles, panels and depth steps; and which products it leaves to ggml.

#include "neural/half_matrix_products.h"

#include <gtest/gtest.h>

#include <cmath>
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
  int64_t outputs, depth, rows;
};

const Case kCases[] = {
    // Whole tiles (16 outputs by 6 rows), and a tile's edges both ways.
    {"whole tiles", 16, 8, 18},
    {"outputs and rows past a tile", 21, 16, 17},
    // Depth over one step and a part (each output sums two steps).
    {"depth over a step", 7, 520, 18},
    // Panels and blocks of rows with ragged ends, as the threads share them.
    {"ragged panels and blocks", 200, 64, 270},
    // The encoder's convolution: the kernel's three taps of each channel.
    {"convolution columns", 32, 3 * 24, 40},
};

std::vector<float> roundedToHalf(std::vector<float> values) {
  for (float& v : values) v = wsp_ggml_fp16_to_fp32(wsp_ggml_fp32_to_fp16(v));
  return values;
}

std::vector<double> reference(const Case& c, const std::vector<float>& weights, const std::vector<float>& rows) {
  std::vector<double> out(static_cast<size_t>(c.rows * c.outputs));
  for (int64_t r = 0; r < c.rows; ++r)
    for (int64_t o = 0; o < c.outputs; ++o) {
      double sum = 0;
      for (int64_t k = 0; k < c.depth; ++k)
        sum += double(weights[static_cast<size_t>(o * c.depth + k)]) * rows[static_cast<size_t>(r * c.depth + k)];
      out[static_cast<size_t>(r * c.outputs + o)] = sum;
    }
  return out;
}

// The product as a graph node; `asKernel` gives the weight as a 1-D
// convolution's kernel [3, depth / 3, outputs].
Result<std::vector<float>> product(const Case& c, const GgmlConstants& weight, const std::vector<float>& rows,
                                   int threads, bool ggmls) {
  GgmlCompute compute(threads);
  return compute.run([&](wsp_ggml_context* ctx, GraphInputs& inputs) -> Result<wsp_ggml_tensor*> {
    wsp_ggml_tensor* w = weight.tensor("w");
    wsp_ggml_tensor* x = inputs.floats(rows, {c.depth, c.rows});
    if (ggmls) return wsp_ggml_mul_mat(ctx, wsp_ggml_reshape_2d(ctx, w, c.depth, c.outputs), x);
    wsp_ggml_tensor* node = halfMatrixProduct(nullptr, ctx, w, x);
    if (node == nullptr) return Error("the kernel left the product to ggml");
    return node;
  });
}

class HalfMatrixProductsTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (!halfMatrixProductsAvailable()) GTEST_SKIP() << "needs AVX2, FMA and F16C";
  }
};

TEST_P(HalfMatrixProductsTest, MatchesTheProductInDoublesOnEveryThreadCount) {
  const Case& c = GetParam();
  const auto weights = roundedToHalf(testing::randomValues(static_cast<size_t>(c.outputs * c.depth), 21, 1.0f));
  const auto rows = testing::randomValues(static_cast<size_t>(c.rows * c.depth), 22, 3.0f);
  const bool kernel = std::string(c.name) == "convolution columns";
  std::vector<int64_t> shape =
      kernel ? std::vector<int64_t>{3, c.depth / 3, c.outputs} : std::vector<int64_t>{c.depth, c.outputs};
  auto weight = GgmlConstants::create({{"w", shape, true, weights}});
  ASSERT_TRUE(weight.ok()) << weight.error().message;

  const auto expected = reference(c, weights, rows);
  const auto one = product(c, **weight, rows, 1, false);
  ASSERT_TRUE(one.ok()) << one.error().message;
  ASSERT_EQ(one->size(), expected.size());
  EXPECT_LT(testing::largestRelativeError(*one, expected), 1e-5);
  // The plain-buffer form is the same computation.
  std::vector<uint16_t> halves(weights.size());
  for (size_t i = 0; i < weights.size(); ++i) halves[i] = wsp_ggml_fp32_to_fp16(weights[i]);
  std::vector<float> direct(expected.size());
  halfMatrixProductRows(halves.data(), c.outputs, c.depth, rows.data(), c.rows, direct.data());
  EXPECT_EQ(direct, *one);
  // Each output is summed whole by one thread, whichever.
  for (const int threads : {2, 3, 5}) {
    const auto several = product(c, **weight, rows, threads, false);
    ASSERT_TRUE(several.ok()) << several.error().message;
    EXPECT_EQ(*several, *one) << threads << " threads";
  }
  // ggml's own product of the same operands, which rounds the rows to F16.
  const auto ggmls = product(c, **weight, rows, 2, true);
  ASSERT_TRUE(ggmls.ok()) << ggmls.error().message;
  EXPECT_LT(testing::largestRelativeError(*one, std::vector<double>(ggmls->begin(), ggmls->end())), 5e-3);
}

INSTANTIATE_TEST_SUITE_P(Shapes, HalfMatrixProductsTest, ::testing::ValuesIn(kCases), testing::CaseName());

TEST(HalfMatrixProductsRefusalTest, LeavesToGgmlWhatTheKernelDoesNotTake) {
  if (!halfMatrixProductsAvailable()) GTEST_SKIP() << "needs AVX2, FMA and F16C";
  auto half = GgmlConstants::create({{"w", {16, 4}, true, std::vector<float>(64, 0.5f)}});
  auto single = GgmlConstants::create({{"w", {16, 4}, false, std::vector<float>(64, 0.5f)}});
  auto odd = GgmlConstants::create({{"w", {12, 4}, true, std::vector<float>(48, 0.5f)}});
  auto batched = GgmlConstants::create({{"w", {16, 1, 4}, true, std::vector<float>(64, 0.5f)}});
  ASSERT_TRUE(half.ok() && single.ok() && odd.ok() && batched.ok());
  wsp_ggml_init_params params{64 * 1024 * 1024, nullptr, true};
  wsp_ggml_context* ctx = wsp_ggml_init(params);
  ASSERT_NE(ctx, nullptr);
  struct Refusal {
    const char* why;
    wsp_ggml_tensor* weight;
    wsp_ggml_tensor* input;
  };
  const Refusal refusals[] = {
      {"a decoding step's few rows", (*half)->tensor("w"),
       wsp_ggml_new_tensor_2d(ctx, WSP_GGML_TYPE_F32, 16, kHalfProductLeastRows - 1)},
      {"an F32 weight", (*single)->tensor("w"), wsp_ggml_new_tensor_2d(ctx, WSP_GGML_TYPE_F32, 16, 32)},
      {"a row length not a multiple of 8", (*odd)->tensor("w"), wsp_ggml_new_tensor_2d(ctx, WSP_GGML_TYPE_F32, 12, 32)},
      {"F16 rows", (*half)->tensor("w"), wsp_ggml_new_tensor_2d(ctx, WSP_GGML_TYPE_F16, 16, 32)},
      {"a batched product", (*batched)->tensor("w"), wsp_ggml_new_tensor_3d(ctx, WSP_GGML_TYPE_F32, 16, 32, 4)},
      {"a weight in no buffer (an intermediate)", wsp_ggml_new_tensor_2d(ctx, WSP_GGML_TYPE_F16, 16, 4),
       wsp_ggml_new_tensor_2d(ctx, WSP_GGML_TYPE_F32, 16, 32)},
  };
  for (const auto& r : refusals) EXPECT_EQ(halfMatrixProduct(nullptr, ctx, r.weight, r.input), nullptr) << r.why;
  EXPECT_NE(
      halfMatrixProduct(nullptr, ctx, (*half)->tensor("w"), wsp_ggml_new_tensor_2d(ctx, WSP_GGML_TYPE_F32, 16, 32)),
      nullptr);
  wsp_ggml_free(ctx);
}

}  // namespace
}  // namespace voxlet
