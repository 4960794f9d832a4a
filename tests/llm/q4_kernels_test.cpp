#include "llm/q4_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ggml.h"
#include "platform/cpu_features.h"

namespace voxlet {
namespace {

// An mlx matrix with random codes, scales and biases, and its float weights.
struct Affine4Matrix {
  int64_t rows, columns;
  std::vector<uint8_t> codes;  // two per byte, low nibble first
  std::vector<uint16_t> scales, biases;
  std::vector<float> weights;

  Affine4Matrix(int64_t rowCount, int64_t columnCount, uint32_t seed) : rows(rowCount), columns(columnCount) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> code(0, 15);
    std::uniform_real_distribution<float> scale(0.001f, 0.05f), bias(-0.4f, 0.1f);
    codes.resize(static_cast<size_t>(rows * columns / 2));
    for (auto& byte : codes) byte = static_cast<uint8_t>(code(random) | (code(random) << 4));
    const int64_t groups = rows * columns / q4::kGroupSize;
    for (int64_t i = 0; i < groups; ++i) {
      scales.push_back(wsp_ggml_fp32_to_fp16(scale(random)));
      biases.push_back(wsp_ggml_fp32_to_fp16(bias(random)));
    }
    for (int64_t i = 0; i < rows * columns; ++i) {
      const int q = (codes[i / 2] >> ((i % 2) * 4)) & 0x0f;
      const int64_t group = i / q4::kGroupSize;
      weights.push_back(static_cast<float>(q) * wsp_ggml_fp16_to_fp32(scales[group]) +
                        wsp_ggml_fp16_to_fp32(biases[group]));
    }
  }

  std::vector<uint8_t> packed() const {
    std::vector<uint8_t> out(q4::packedBytes(rows, columns), 0xAB);
    q4::pack(out.data(), codes.data(), scales.data(), biases.data(), rows, columns);
    return out;
  }
};

std::vector<float> randomActivations(int64_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> value(0.0f, 1.0f);
  std::vector<float> x(static_cast<size_t>(count));
  for (auto& v : x) v = value(random);
  return x;
}

std::vector<q4::Isa> supportedIsas() {
  std::vector<q4::Isa> isas{q4::Isa::Scalar};
  if (q4::bestIsa() != q4::Isa::Scalar) isas.push_back(q4::Isa::Avx2);
  if (cpu::offersAll(cpu::supportedFeatures(), {"AVX2", "FMA", "F16C", "AVX-VNNI"})) isas.push_back(q4::Isa::AvxVnni);
  if (q4::bestIsa() == q4::Isa::Avx512Vnni) isas.push_back(q4::Isa::Avx512Vnni);
  return isas;
}

TEST(Q4KernelsTest, PackedRowsDequantiseToTheMlxWeights) {
  const Affine4Matrix matrix(21, 192, 7);
  const auto packed = matrix.packed();
  std::vector<float> row(static_cast<size_t>(matrix.columns));
  for (int64_t r = 0; r < matrix.rows; ++r) {
    q4::dequantizeRow(packed.data(), r, matrix.columns, row.data());
    for (int64_t c = 0; c < matrix.columns; ++c)
      ASSERT_EQ(row[c], matrix.weights[r * matrix.columns + c]) << "row " << r << " column " << c;
  }
}

TEST(Q4KernelsTest, QuantisedActivationsKeepEveryValueWithinHalfAStepAndSumTheirGroups) {
  auto x = randomActivations(256, 3);
  x[5] = 40.0f;  // one large value sets its block's step
  std::fill(x.begin() + 64, x.begin() + 96, 0.0f);
  std::vector<uint8_t> row(q4::quantizedRowBytes(256));
  q4::quantizeRow(x.data(), 256, row.data());
  auto scale = [&](int i) {
    float value;
    std::memcpy(&value, row.data() + 256 + (i / 32) * 4, 4);
    return value;
  };
  // The scales are rounded to fp16: a little more than half a step.
  for (int i = 0; i < 256; ++i)
    ASSERT_NEAR(static_cast<float>(static_cast<int8_t>(row[i])) * scale(i), x[i], 0.55f * scale(i) + 1e-6f)
        << "at " << i;
  for (int g = 0; g < 4; ++g) {
    float sum, expected = 0, magnitude = 0;
    for (int i = g * 64; i < g * 64 + 64; ++i) {
      expected += static_cast<float>(static_cast<int8_t>(row[i])) * scale(i);
      magnitude += std::abs(x[i]);
    }
    std::memcpy(&sum, row.data() + 256 + 8 * 4 + g * 4, 4);
    EXPECT_NEAR(sum, expected, 2e-3f * magnitude + 1e-6f) << "group " << g;
  }
}

// Every kernel against the scalar one (the same sums in the same order) and
// against the float product of the weights and the unquantised activations.
struct Shape {
  int64_t rows, columns, tokens;
};

class Q4MultiplyTest : public ::testing::TestWithParam<Shape> {};

TEST_P(Q4MultiplyTest, EveryKernelMatchesTheScalarReference) {
  const Shape shape = GetParam();
  const Affine4Matrix matrix(shape.rows, shape.columns, static_cast<uint32_t>(shape.rows * 31 + shape.tokens));
  const auto packed = matrix.packed();
  const auto x = randomActivations(shape.columns * shape.tokens, static_cast<uint32_t>(shape.columns));
  const size_t rowBytes = q4::quantizedRowBytes(shape.columns);
  std::vector<uint8_t> activations(rowBytes * shape.tokens);
  for (int64_t t = 0; t < shape.tokens; ++t)
    q4::quantizeRow(x.data() + t * shape.columns, shape.columns, activations.data() + t * rowBytes);

  const int64_t stride = shape.rows + 3;  // the output rows have room to spare, which must stay untouched
  auto run = [&](q4::Isa isa, int64_t firstTile, int64_t endTile) {
    std::vector<float> out(static_cast<size_t>(stride * shape.tokens), -1234.5f);
    q4::multiply(isa, packed.data(), shape.rows, shape.columns, activations.data(), shape.tokens, out.data(), stride,
                 firstTile, endTile);
    return out;
  };
  const int64_t tiles = q4::tileCount(shape.rows);
  const auto reference = run(q4::Isa::Scalar, 0, tiles);

  for (int64_t t = 0; t < shape.tokens; ++t)
    for (int64_t r = 0; r < shape.rows; ++r) {
      double exact = 0, magnitude = 0;
      for (int64_t c = 0; c < shape.columns; ++c) {
        exact += static_cast<double>(matrix.weights[r * shape.columns + c]) * x[t * shape.columns + c];
        magnitude += std::abs(static_cast<double>(matrix.weights[r * shape.columns + c]) * x[t * shape.columns + c]);
      }
      // int8 activations: about 1/254 of each block's largest value per term.
      ASSERT_NEAR(reference[t * stride + r], exact, 0.01 * magnitude) << "token " << t << " row " << r;
    }

  for (q4::Isa isa : supportedIsas()) {
    SCOPED_TRACE(q4::isaName(isa));
    // Whole, and split into two ranges of tiles as threads would.
    auto whole = run(isa, 0, tiles);
    auto first = run(isa, 0, tiles / 2);
    auto second = run(isa, tiles / 2, tiles);
    for (int64_t t = 0; t < shape.tokens; ++t)
      for (int64_t r = 0; r < stride; ++r) {
        const size_t i = static_cast<size_t>(t * stride + r);
        if (r >= shape.rows) {
          ASSERT_EQ(whole[i], -1234.5f) << "wrote past the last row, token " << t;
          continue;
        }
        const float split = r < tiles / 2 * q4::kTileRows ? first[i] : second[i];
        const float tolerance = 1e-5f * (1 + std::abs(reference[i]));
        ASSERT_NEAR(whole[i], reference[i], tolerance) << "token " << t << " row " << r;
        ASSERT_NEAR(split, reference[i], tolerance) << "token " << t << " row " << r << " (split)";
      }
    // Its 32-bit sums are the 16-bit kernel's exact integers.
    if (isa == q4::Isa::AvxVnni) {
      EXPECT_EQ(whole, run(q4::Isa::Avx2, 0, tiles));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, Q4MultiplyTest,
                         ::testing::Values(Shape{8, 64, 1}, Shape{64, 128, 1}, Shape{37, 192, 1}, Shape{40, 256, 3},
                                           Shape{29, 128, 17}, Shape{128, 640, 3}, Shape{3, 64, 17},
                                           Shape{256, 1024, 5}),
                         [](const auto& info) {
                           return std::to_string(info.param.rows) + "x" + std::to_string(info.param.columns) + "_" +
                                  std::to_string(info.param.tokens) + "tokens";
                         });

}  // namespace
}  // namespace voxlet
