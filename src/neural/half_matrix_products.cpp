#include "neural/half_matrix_products.h"

#include <algorithm>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "platform/cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace voxlet {
namespace {

constexpr int kTileOutputs = 3; // weight rows per register tile
constexpr int kTileRows = 4;    // input rows per register tile
constexpr int64_t kDepthStep =
    512; // a tile's inputs for one step stay in L1, its panel's weights in L2
constexpr int64_t kPanel = 96; // weight rows per unit of work
constexpr int64_t kBlock = 64; // input rows per unit of work

#if defined(__x86_64__)
#define VOXLET_HALF __attribute__((target("avx2,fma,f16c")))

// The sums of four vectors, lane by lane in the same order whichever of them
// are zeros, so an output does not depend on the tile it was computed in.
VOXLET_HALF inline __m128 sumsOf(__m256 a, __m256 b, __m256 c, __m256 d) {
  const __m256 both =
      _mm256_hadd_ps(_mm256_hadd_ps(a, b), _mm256_hadd_ps(c, d));
  return _mm_add_ps(_mm256_castps256_ps128(both),
                    _mm256_extractf128_ps(both, 1));
}

// Outputs [firstOut, firstOut + O) of input rows [firstRow, firstRow + R)
// over depth [from, to), stored (or added to what an earlier step stored).
template <int O, int R>
VOXLET_HALF void tile(const uint16_t *weights, const float *rows, float *out,
                      int64_t outputs, int64_t depth, int64_t firstOut,
                      int64_t firstRow, int64_t from, int64_t to, bool add) {
  __m256 acc[O][R];
#pragma GCC unroll 4
  for (int o = 0; o < O; ++o)
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r)
      acc[o][r] = _mm256_setzero_ps();
  const uint16_t *w = weights + firstOut * depth;
  const float *x = rows + firstRow * depth;
  for (int64_t k = from; k < to; k += 8) {
    __m256 wide[O];
#pragma GCC unroll 4
    for (int o = 0; o < O; ++o)
      wide[o] = _mm256_cvtph_ps(_mm_loadu_si128(
          reinterpret_cast<const __m128i *>(w + o * depth + k)));
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const __m256 value = _mm256_loadu_ps(x + r * depth + k);
#pragma GCC unroll 4
      for (int o = 0; o < O; ++o)
        acc[o][r] = _mm256_fmadd_ps(wide[o], value, acc[o][r]);
    }
  }
  const __m256 zero = _mm256_setzero_ps();
#pragma GCC unroll 4
  for (int o = 0; o < O; ++o) {
    alignas(16) float sums[4];
    _mm_store_ps(sums, sumsOf(acc[o][0], R > 1 ? acc[o][1 % R] : zero,
                              R > 2 ? acc[o][2 % R] : zero,
                              R > 3 ? acc[o][3 % R] : zero));
    for (int r = 0; r < R; ++r) {
      float &target = out[(firstRow + r) * outputs + firstOut + o];
      target = add ? target + sums[r] : sums[r];
    }
  }
}

template <int O>
VOXLET_HALF void tileOfRows(int rowsLeft, const uint16_t *weights,
                            const float *rows, float *out, int64_t outputs,
                            int64_t depth, int64_t firstOut, int64_t firstRow,
                            int64_t from, int64_t to, bool add) {
  switch (rowsLeft) {
  case 1:
    return tile<O, 1>(weights, rows, out, outputs, depth, firstOut, firstRow,
                      from, to, add);
  case 2:
    return tile<O, 2>(weights, rows, out, outputs, depth, firstOut, firstRow,
                      from, to, add);
  case 3:
    return tile<O, 3>(weights, rows, out, outputs, depth, firstOut, firstRow,
                      from, to, add);
  default:
    return tile<O, 4>(weights, rows, out, outputs, depth, firstOut, firstRow,
                      from, to, add);
  }
}

// Outputs [firstOut, endOut) of rows [firstRow, endRow): depth in steps, and
// within a step the inputs of one tile held while the panel's weights pass.
VOXLET_HALF void productBlock(const uint16_t *weights, int64_t outputs,
                              int64_t depth, const float *rows, float *out,
                              int64_t firstOut, int64_t endOut,
                              int64_t firstRow, int64_t endRow) {
  for (int64_t from = 0; from < depth; from += kDepthStep) {
    const int64_t to = std::min(depth, from + kDepthStep);
    for (int64_t r = firstRow; r < endRow; r += kTileRows) {
      const int rowsLeft =
          static_cast<int>(std::min<int64_t>(kTileRows, endRow - r));
      int64_t o = firstOut;
      for (; o + kTileOutputs <= endOut; o += kTileOutputs)
        tileOfRows<kTileOutputs>(rowsLeft, weights, rows, out, outputs, depth,
                                 o, r, from, to, from > 0);
      for (; o < endOut; ++o)
        tileOfRows<1>(rowsLeft, weights, rows, out, outputs, depth, o, r, from,
                      to, from > 0);
    }
  }
}
#endif

bool cpuHasKernel() {
  static const bool supported =
      cpu::offersAll(cpu::supportedFeatures(), {"AVX", "AVX2", "FMA", "F16C"});
  return supported;
}

// The weight as a matrix of `outputs` rows of `depth` F16 values.
struct Matrix {
  int64_t outputs = 0;
  int64_t depth = 0;
};

bool matrixOf(const wsp_ggml_tensor *weight, Matrix &matrix) {
  if (weight == nullptr || weight->type != WSP_GGML_TYPE_F16 ||
      weight->data == nullptr || weight->ne[3] != 1 ||
      !wsp_ggml_is_contiguous(weight))
    return false;
  // Plain CPU memory only: the graph's threads read the bytes in place.
  if (weight->buffer == nullptr ||
      !wsp_ggml_backend_buffer_is_host(weight->buffer) ||
      wsp_ggml_backend_buffer_get_type(weight->buffer) !=
          wsp_ggml_backend_cpu_buffer_type())
    return false;
  // A convolution's kernel [K, in, out]: im2col's columns run over the taps
  // within each input channel, as the kernel's rows do.
  matrix.outputs = weight->ne[2] == 1 ? weight->ne[1] : weight->ne[2];
  matrix.depth = wsp_ggml_nelements(weight) / matrix.outputs;
  return matrix.depth % 8 == 0;
}

#if defined(__x86_64__)
// Units [first, end) of the product: a unit is a panel of weight rows by a
// block of input rows, panel-major, so a thread's units mostly share one
// panel of weights.
void productUnits(const uint16_t *weights, int64_t outputs, int64_t depth,
                  const float *rows, int64_t count, float *out, int64_t first,
                  int64_t end) {
  const int64_t blocks = (count + kBlock - 1) / kBlock;
  for (int64_t unit = first; unit < end; ++unit) {
    const int64_t panel = unit / blocks, block = unit % blocks;
    productBlock(weights, outputs, depth, rows, out, panel * kPanel,
                 std::min(outputs, (panel + 1) * kPanel), block * kBlock,
                 std::min(count, (block + 1) * kBlock));
  }
}

int64_t unitsOf(int64_t outputs, int64_t count) {
  return (outputs + kPanel - 1) / kPanel * ((count + kBlock - 1) / kBlock);
}
#endif

void productOp(wsp_ggml_tensor *dst, int ith, int nth, void *) {
#if defined(__x86_64__)
  const wsp_ggml_tensor *weight = dst->src[0];
  const wsp_ggml_tensor *input = dst->src[1];
  const int64_t outputs = dst->ne[0], count = wsp_ggml_nrows(input);
  const int64_t units = unitsOf(outputs, count);
  productUnits(static_cast<const uint16_t *>(weight->data), outputs,
               input->ne[0], static_cast<const float *>(input->data), count,
               static_cast<float *>(dst->data), units * ith / nth,
               units * (ith + 1) / nth);
#else
  (void)dst, (void)ith, (void)nth;
#endif
}

} // namespace

bool halfMatrixProductsAvailable() {
#if defined(__x86_64__)
  return cpuHasKernel();
#else
  return false;
#endif
}

wsp_ggml_tensor *halfMatrixProduct(void *, wsp_ggml_context *ctx,
                                   wsp_ggml_tensor *weight,
                                   wsp_ggml_tensor *input) {
  Matrix matrix;
  if (!halfMatrixProductsAvailable() || !matrixOf(weight, matrix) ||
      input == nullptr || input->type != WSP_GGML_TYPE_F32 ||
      input->ne[0] != matrix.depth || !wsp_ggml_is_contiguous(input) ||
      wsp_ggml_nrows(input) < kHalfProductLeastRows)
    return nullptr;
  wsp_ggml_tensor *args[] = {weight, input};
  return wsp_ggml_custom_4d(ctx, WSP_GGML_TYPE_F32, matrix.outputs,
                            input->ne[1], input->ne[2], input->ne[3], args, 2,
                            productOp, WSP_GGML_N_TASKS_MAX, nullptr);
}

void halfMatrixProductRows(const uint16_t *weights, int64_t outputs,
                           int64_t depth, const float *rows, int64_t count,
                           float *out) {
#if defined(__x86_64__)
  if (halfMatrixProductsAvailable() && depth % 8 == 0)
    productUnits(weights, outputs, depth, rows, count, out, 0,
                 unitsOf(outputs, count));
#else
  (void)weights, (void)outputs, (void)depth, (void)rows, (void)count, (void)out;
#endif
}

} // namespace voxlet
