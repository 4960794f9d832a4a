// The int8 convolution against a plain float convolution: exact where the
// rounding is exact (one input channel, weights on the 8-bit grid), within
// the rounding otherwise; the vector kernel against the portable one; and the
// graph nodes, on several threads, against the direct call.

#include "neural/int8_convolution.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "ggml.h"
#include "neural/ggml_network.h"
#include "support/case_name.h"
#include "support/safetensors_writer.h"
#include "support/relative_error.h"

namespace voxlet {
namespace {

// image [height][width][in] → [outHeight][outWidth][out], zero padding kernel / 2;
// weights [out][in][kh][kw] applied with kh along the width when swapped.
std::vector<double> floatConvolution(const std::vector<float>& image, int width, int height, const Int8Convolution::Shape& s,
                                     const std::vector<float>& weights, const std::vector<float>& bias, bool relu,
                                     bool swapped) {
  const int k = s.kernel, pad = k / 2;
  const int outWidth = (width + 2 * pad - k) / s.stride + 1, outHeight = (height + 2 * pad - k) / s.stride + 1;
  std::vector<double> out(static_cast<size_t>(outWidth) * outHeight * s.out);
  for (int y = 0; y < outHeight; ++y)
    for (int x = 0; x < outWidth; ++x)
      for (int o = 0; o < s.out; ++o) {
        double sum = bias.empty() ? 0 : bias[static_cast<size_t>(o)];
        for (int r = 0; r < k; ++r)
          for (int c = 0; c < k; ++c) {
            const int iy = y * s.stride - pad + r, ix = x * s.stride - pad + c;
            if (iy < 0 || ix < 0 || iy >= height || ix >= width) continue;
            for (int i = 0; i < s.in; ++i) {
              const int kh = swapped ? c : r, kw = swapped ? r : c;
              sum += double(image[(static_cast<size_t>(iy) * width + ix) * s.in + i]) *
                     weights[((static_cast<size_t>(o) * s.in + i) * k + kh) * k + kw];
            }
          }
        out[(static_cast<size_t>(y) * outWidth + x) * s.out + o] = relu ? std::max(sum, 0.0) : sum;
      }
  return out;
}

struct Case {
  const char* name;
  Int8Convolution::Shape shape;
  int width, height;
  bool relu, swapped;
};

const Case kCases[] = {
    {"stem, odd sizes", {5, 1, 3, 1}, 7, 9, true, true},
    {"3x3 stride 1, output past one panel", {40, 12, 3, 1}, 6, 5, false, false},
    {"3x3 stride 2, odd sizes", {33, 32, 3, 2}, 9, 7, true, true},
    {"1x1 shortcut stride 2", {8, 6, 1, 2}, 5, 6, false, true},
    {"wide channels", {64, 96, 3, 1}, 4, 3, false, false},
};

class Int8ConvolutionTest : public ::testing::TestWithParam<Case> {};

TEST_P(Int8ConvolutionTest, IsExactWhereTheRoundingIsExact) {
  // One input channel is carried exactly (each pixel is its own minimum);
  // weights that are multiples of their largest / 127 are too.
  Case c = GetParam();
  c.shape.in = 1;
  const size_t count = static_cast<size_t>(c.shape.out) * c.shape.kernel * c.shape.kernel;
  std::vector<float> weights(count);
  for (size_t i = 0; i < count; ++i) weights[i] = float(int(i * 37 % 255) - 127) / 64.0f;
  for (int o = 0; o < c.shape.out; ++o) weights[static_cast<size_t>(o) * c.shape.kernel * c.shape.kernel] = 127.0f / 64;
  const auto bias = testing::randomValues(static_cast<size_t>(c.shape.out), 3);
  const auto image = testing::randomValues(static_cast<size_t>(c.width) * c.height, 4, 3.0f);
  const auto conv = Int8Convolution::pack(c.shape, weights, bias, c.relu ? Int8Activation::relu : Int8Activation::none,
                                          c.swapped);
  const auto expected = floatConvolution(image, c.width, c.height, c.shape, weights, bias, c.relu, c.swapped);
  for (Int8Kernel kernel : {Int8Kernel::automatic, Int8Kernel::portable}) {
    const auto out = conv.run(image, c.width, c.height, kernel);
    ASSERT_EQ(out.size(), expected.size());
    EXPECT_LT(testing::largestRelativeError(out, expected), 1e-6);
  }
}

TEST_P(Int8ConvolutionTest, StaysWithinTheRoundingAndBothKernelsAgree) {
  const Case& c = GetParam();
  const size_t count = static_cast<size_t>(c.shape.out) * c.shape.in * c.shape.kernel * c.shape.kernel;
  const auto weights = testing::randomValues(count, 1, 0.2f);
  const auto bias = testing::randomValues(static_cast<size_t>(c.shape.out), 2);
  auto image = testing::randomValues(static_cast<size_t>(c.width) * c.height * c.shape.in, 5, 2.0f);
  const auto conv = Int8Convolution::pack(c.shape, weights, bias, c.relu ? Int8Activation::relu : Int8Activation::none,
                                          c.swapped);
  const auto expected = floatConvolution(image, c.width, c.height, c.shape, weights, bias, c.relu, c.swapped);
  const auto vector = conv.run(image, c.width, c.height, Int8Kernel::automatic);
  const auto portable = conv.run(image, c.width, c.height, Int8Kernel::portable);
  EXPECT_LT(testing::largestRelativeError(vector, expected), 2e-2);
  double worst = 0;
  for (size_t i = 0; i < vector.size(); ++i) worst = std::max(worst, double(std::abs(vector[i] - portable[i])));
  EXPECT_LT(worst, 1e-4);

  // The rounding error is far below what a wrong tap or channel would cost
  // (the first pixel is read at every stride).
  auto moved = image;
  moved[0] += 4.0f;
  const auto other = floatConvolution(moved, c.width, c.height, c.shape, weights, bias, c.relu, c.swapped);
  EXPECT_GT(testing::largestRelativeError(vector, other), 2 * testing::largestRelativeError(vector, expected));
}

TEST_P(Int8ConvolutionTest, GraphNodesOnSeveralThreadsMatchTheDirectCall) {
  const Case& c = GetParam();
  const size_t count = static_cast<size_t>(c.shape.out) * c.shape.in * c.shape.kernel * c.shape.kernel;
  const auto weights = testing::randomValues(count, 7, 0.2f);
  const auto image = testing::randomValues(static_cast<size_t>(c.width) * c.height * c.shape.in, 8, 2.0f);
  const auto conv = Int8Convolution::pack(c.shape, weights, {}, c.relu ? Int8Activation::relu : Int8Activation::none,
                                          c.swapped);
  const auto direct = conv.run(image, c.width, c.height, Int8Kernel::automatic);
  GgmlCompute compute(3);
  auto out = compute.run([&](wsp_ggml_context* ctx, GraphInputs& inputs) -> Result<wsp_ggml_tensor*> {
    return conv.apply(ctx, Int8Convolution::quantize(ctx, inputs.floats(image, {c.shape.in, c.width, c.height})),
                      c.width, c.height);
  });
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(*out, direct);

  // A residual is added before the ReLU (a BasicBlock's second convolution).
  const auto plain = Int8Convolution::pack(c.shape, weights, {}, Int8Activation::none, c.swapped);
  const auto rectified = Int8Convolution::pack(c.shape, weights, {}, Int8Activation::relu, c.swapped);
  const auto linearOut = plain.run(image, c.width, c.height, Int8Kernel::automatic);
  const auto residual = testing::randomValues(linearOut.size(), 9, 3.0f);
  const int outWidth = (c.width + 2 * (c.shape.kernel / 2) - c.shape.kernel) / c.shape.stride + 1;
  const int outHeight = (c.height + 2 * (c.shape.kernel / 2) - c.shape.kernel) / c.shape.stride + 1;
  auto summed = compute.run([&](wsp_ggml_context* ctx, GraphInputs& inputs) -> Result<wsp_ggml_tensor*> {
    return rectified.apply(ctx, Int8Convolution::quantize(ctx, inputs.floats(image, {c.shape.in, c.width, c.height})),
                           c.width, c.height, inputs.floats(residual, {c.shape.out, outWidth, outHeight}));
  });
  ASSERT_TRUE(summed.ok()) << summed.error().message;
  ASSERT_EQ(summed->size(), linearOut.size());
  for (size_t i = 0; i < linearOut.size(); ++i)
    EXPECT_NEAR((*summed)[i], std::max(linearOut[i] + residual[i], 0.0f), 1e-5f) << i;
}

INSTANTIATE_TEST_SUITE_P(Shapes, Int8ConvolutionTest, ::testing::ValuesIn(kCases), testing::CaseName());

// A linear layer is the 1×1 convolution over its rows: rows of mixed sign
// (the asymmetric rounding), against float arithmetic.
TEST(Int8LinearTest, RowsOfMixedSignStayWithinTheRounding) {
  const int in = 70, out = 45, rows = 9;
  const auto weights = testing::randomValues(static_cast<size_t>(in) * out, 11, 0.3f);
  const auto bias = testing::randomValues(out, 12);
  auto x = testing::randomValues(static_cast<size_t>(in) * rows, 13, 1.0f);
  for (int i = 0; i < in; ++i) x[static_cast<size_t>(i)] += 5.0f;  // one row far from zero
  const auto linear = Int8Convolution::pack({out, in, 1, 1}, weights, bias, Int8Activation::none);
  GgmlCompute compute(4);
  auto y = compute.run([&](wsp_ggml_context* ctx, GraphInputs& inputs) -> Result<wsp_ggml_tensor*> {
    return linear.linear(ctx, inputs.floats(x, {in, rows}));
  });
  ASSERT_TRUE(y.ok()) << y.error().message;
  ASSERT_EQ(y->size(), static_cast<size_t>(out) * rows);
  std::vector<double> expected(y->size());
  for (int r = 0; r < rows; ++r)
    for (int o = 0; o < out; ++o) {
      double sum = bias[static_cast<size_t>(o)];
      for (int i = 0; i < in; ++i)
        sum += double(weights[static_cast<size_t>(o) * in + i]) * x[static_cast<size_t>(r) * in + i];
      expected[static_cast<size_t>(r) * out + o] = sum;
    }
  EXPECT_LT(testing::largestRelativeError(*y, expected), 2e-2);
}

// Weights are rounded half away from zero, by the vector packings (rows of
// 16·n: AVX-512 where there is, else AVX2; rows of 8·n: AVX2) and the scalar
// one alike: with a largest weight of 127 each level is the weight rounded,
// read back through one-hot rows (exact in 8 bits).
TEST(Int8LinearTest, WeightsRoundHalfAwayFromZeroOnEveryPackingPath) {
  const std::vector<float> row{127, 2.5f, -2.5f, 0.5f, -0.5f, 1.5f, -1.5f, 126.5f, -126.5f, 1.4999999f, -0.0f, 3, 0.25f,
                               -0.75f, 64.5f, -64.5f};
  const std::vector<float> expected{127, 3, -3, 1, -1, 2, -2, 127, -127, 1, 0, 3, 0, -1, 65, -65};
  for (const int in : {16, 8, 15}) {  // the vector packings and the scalar one
    SCOPED_TRACE(in);
    const std::vector<float> weights(row.begin(), row.begin() + in);
    const auto linear = Int8Convolution::pack({1, in, 1, 1}, weights, {}, Int8Activation::none);
    std::vector<float> oneHot(static_cast<size_t>(in) * in, 0.0f);
    for (int i = 0; i < in; ++i) oneHot[static_cast<size_t>(i) * in + i] = 1.0f;
    GgmlCompute compute(2);
    auto y = compute.run([&](wsp_ggml_context* ctx, GraphInputs& inputs) -> Result<wsp_ggml_tensor*> {
      return linear.linear(ctx, inputs.floats(oneHot, {in, in}));
    });
    ASSERT_TRUE(y.ok()) << y.error().message;
    for (int i = 0; i < in; ++i) EXPECT_NEAR((*y)[static_cast<size_t>(i)], expected[static_cast<size_t>(i)], 1e-3) << i;
  }
}

// Layers reading the same rows may share one quantisation; the threads split
// a linear layer's rows between them. Either way each layer computes what it
// computes alone.
TEST(Int8LinearTest, OneQuantisationSharedByTwoLayersGivesEachItsOwnProduct) {
  for (const int in : {70, 64}) {  // the portable and the vector quantiser
    SCOPED_TRACE(in);
    const int rows = 11;
    const auto first = Int8Convolution::pack({33, in, 1, 1}, testing::randomValues(size_t(in) * 33, 21, 0.3f), {},
                                             Int8Activation::none);
    const auto second = Int8Convolution::pack({40, in, 1, 1}, testing::randomValues(size_t(in) * 40, 22, 0.3f), {},
                                              Int8Activation::none);
    const auto x = testing::randomValues(static_cast<size_t>(in) * rows, 23, 2.0f);
    auto run = [&](int threads, bool shared) {
      GgmlCompute compute(threads);
      return compute.run([&](wsp_ggml_context* ctx, GraphInputs& inputs) -> Result<wsp_ggml_tensor*> {
        wsp_ggml_tensor* rowsIn = inputs.floats(x, {in, rows});
        if (!shared) return wsp_ggml_concat(ctx, first.linear(ctx, rowsIn), second.linear(ctx, rowsIn), 0);
        wsp_ggml_tensor* quantized = Int8Convolution::quantizeRows(ctx, rowsIn);
        return wsp_ggml_concat(ctx, first.linearOf(ctx, quantized, rowsIn), second.linearOf(ctx, quantized, rowsIn), 0);
      });
    };
    const auto alone = run(1, false);
    ASSERT_TRUE(alone.ok()) << alone.error().message;
    for (const int threads : {1, 4}) {
      const auto together = run(threads, true);
      ASSERT_TRUE(together.ok()) << together.error().message;
      EXPECT_EQ(*together, *alone) << threads << " threads";
    }
  }
}

// The feed-forward activation is applied as the kernels write each output:
// both kernels give the exact GELU of the product they compute without it,
// for outputs from far below zero to far above.
TEST(Int8LinearTest, GeluIsTheErfGeluOfThePlainProduct) {
  const int in = 48, out = 37, rows = 13;
  const auto weights = testing::randomValues(static_cast<size_t>(in) * out, 31, 0.5f);
  const auto bias = testing::randomValues(out, 32, 4.0f);
  const auto x = testing::randomValues(static_cast<size_t>(in) * rows, 33, 3.0f);
  const auto plain = Int8Convolution::pack({out, in, 1, 1}, weights, bias, Int8Activation::none);
  const auto activated = Int8Convolution::pack({out, in, 1, 1}, weights, bias, Int8Activation::gelu);
  for (const auto kernel : {Int8Kernel::automatic, Int8Kernel::portable}) {
    SCOPED_TRACE(kernel == Int8Kernel::automatic ? "automatic" : "portable");
    const auto before = plain.run(x, rows, 1, kernel);
    const auto after = activated.run(x, rows, 1, kernel);
    ASSERT_EQ(after.size(), before.size());
    double lowest = 0, highest = 0;
    for (size_t i = 0; i < before.size(); ++i) {
      const double v = before[i];
      lowest = std::min(lowest, v);
      highest = std::max(highest, v);
      const double expected = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
      EXPECT_NEAR(after[i], expected, 1e-6 * (1.0 + std::abs(v))) << i << " at " << v;
    }
    EXPECT_LT(lowest, -4.0);  // the range the case means to cover
    EXPECT_GT(highest, 4.0);
  }
}

// Every kernel gives the same bits: the AVX2 one sums 16-bit pair products,
// exact like the VNNI one's byte products and the portable loop, and all end
// in the same fused float operations. GELU is the one exception: the portable
// loop takes the C library's erf, the vector kernels one polynomial. Shapes
// at the edges of a tile (8 pixels × 32 outputs), of the AVX2 kernel's groups
// of 8 outputs and 4 pixels, and of its 256 input channels at a time.
struct KernelCase {
  const char* name;
  Int8Convolution::Shape shape;
  int width, height;
  Int8Activation activation;
  bool residual;
};

const KernelCase kKernelCases[] = {
    {"stem of one channel", {32, 1, 3, 1}, 9, 7, Int8Activation::relu, false},
    {"one output of one pixel", {1, 4, 1, 1}, 1, 1, Int8Activation::none, false},
    {"seven outputs of seven pixels", {7, 8, 1, 1}, 7, 1, Int8Activation::none, true},
    {"nine outputs of nine pixels 3x3", {9, 12, 3, 1}, 3, 3, Int8Activation::relu, true},
    {"31 outputs 3x3 stride 2", {31, 16, 3, 2}, 9, 5, Int8Activation::relu, false},
    {"33 outputs 3x3 stride 2", {33, 32, 3, 2}, 11, 6, Int8Activation::none, true},
    {"two panels 3x3 with residual", {64, 64, 3, 1}, 8, 5, Int8Activation::relu, true},
    {"shortcut 1x1 stride 2", {40, 24, 1, 2}, 7, 6, Int8Activation::none, false},
    {"channels past one widening 1x1", {40, 260, 1, 1}, 17, 1, Int8Activation::none, true},
    {"channels past two widenings 3x3", {32, 516, 3, 1}, 4, 3, Int8Activation::relu, false},
    {"feed-forward gelu", {48, 768, 1, 1}, 13, 1, Int8Activation::gelu, false},
    {"gelu with residual past one panel", {37, 48, 1, 1}, 10, 1, Int8Activation::gelu, true},
};

// The first element whose bits differ, or -1.
int64_t firstDifference(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return 0;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return static_cast<int64_t>(i);
  return -1;
}

class Int8KernelTest : public ::testing::TestWithParam<KernelCase> {};

TEST_P(Int8KernelTest, EveryKernelGivesTheSameBits) {
  if (!int8KernelAvailable(Int8Kernel::avx2)) GTEST_SKIP() << "this processor has no AVX2 with FMA";
  const KernelCase& c = GetParam();
  const auto& s = c.shape;
  const auto weights = testing::randomValues(static_cast<size_t>(s.out) * s.in * s.kernel * s.kernel, 41, 0.2f);
  const auto bias = testing::randomValues(static_cast<size_t>(s.out), 42);
  auto image = testing::randomValues(static_cast<size_t>(c.width) * c.height * s.in, 43, 2.0f);
  for (size_t i = 0; i < image.size(); i += 5) image[i] += 3.0f;  // pixels whose minimum is not near zero
  const auto conv = Int8Convolution::pack(s, weights, bias, c.activation);
  const int outWidth = (c.width + 2 * (s.kernel / 2) - s.kernel) / s.stride + 1;
  const int outHeight = (c.height + 2 * (s.kernel / 2) - s.kernel) / s.stride + 1;
  const auto residual =
      c.residual ? testing::randomValues(static_cast<size_t>(outWidth) * outHeight * s.out, 44, 3.0f) : std::vector<float>{};
  const auto portable = conv.run(image, c.width, c.height, Int8Kernel::portable, residual);
  const auto avx2 = conv.run(image, c.width, c.height, Int8Kernel::avx2, residual);
  const auto automatic = conv.run(image, c.width, c.height, Int8Kernel::automatic, residual);
  ASSERT_EQ(portable.size(), static_cast<size_t>(outWidth) * outHeight * s.out);
  EXPECT_EQ(firstDifference(avx2, automatic), -1);
  if (c.activation != Int8Activation::gelu) {
    const int64_t at = firstDifference(portable, avx2);
    EXPECT_EQ(at, -1) << portable[static_cast<size_t>(std::max<int64_t>(at, 0))] << " against "
                      << avx2[static_cast<size_t>(std::max<int64_t>(at, 0))];
  } else {
    for (size_t i = 0; i < portable.size(); ++i)
      EXPECT_NEAR(avx2[i], portable[i], 1e-6 * (1.0 + std::abs(portable[i]))) << i;
  }
  // A kernel that summed a wrong tap or channel would be far off: the
  // outputs are those of the float convolution within the rounding.
  if (c.activation == Int8Activation::none && !c.residual) {
    const auto expected = floatConvolution(image, c.width, c.height, s, weights, bias, false, false);
    EXPECT_LT(testing::largestRelativeError(avx2, expected), 2e-2);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, Int8KernelTest, ::testing::ValuesIn(kKernelCases), testing::CaseName());

// A pixel from 0 to 255 has one level per unit, so its halves are ties: every
// quantiser (vector widths of 16 and 8, the scalar loop for 12) rounds them
// to even, as the vector conversions do.
TEST(Int8QuantiseTest, EveryQuantiserRoundsHalvesToEven) {
  const std::vector<float> pixel{0, 255, 2.5f, 3.5f, 0.5f, 1.5f, 254.5f, 100.25f,
                                 100.75f, 7, 8.5f, 9.5f, 10.5f, 11.5f, 12.5f, 13.5f};
  const std::vector<uint8_t> expected{0, 255, 2, 4, 0, 2, 254, 100, 101, 7, 8, 10, 10, 12, 12, 14};
  for (const int channels : {16, 8, 12}) {
    for (const auto kernel : {Int8Kernel::portable, Int8Kernel::avx2, Int8Kernel::automatic}) {
      SCOPED_TRACE(::testing::Message() << channels << " channels, kernel " << static_cast<int>(kernel));
      std::vector<uint8_t> out(static_cast<size_t>(channels) + 8, 0xEE);
      quantizeImageRows(pixel.data(), channels, 1, 1, 0, out.data(), 0, 1, kernel);
      for (int c = 0; c < channels; ++c) EXPECT_EQ(out[static_cast<size_t>(c)], expected[static_cast<size_t>(c)]) << c;
      float scale = 0, minimum = -1;
      std::memcpy(&scale, out.data() + channels, 4);
      std::memcpy(&minimum, out.data() + channels + 4, 4);
      EXPECT_EQ(scale, 1.0f);
      EXPECT_EQ(minimum, 0.0f);
    }
  }
}

}  // namespace
}  // namespace voxlet
