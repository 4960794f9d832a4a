#include "neural/half_matrix_products.h"

#include <algorithm>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "neural/node_units.h"
#include "platform/cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace voxlet {
namespace {

constexpr int kTileRows = 6;            // input rows per register tile
constexpr int kLanes = 8;               // floats per vector
constexpr int kStrip = 2 * kLanes;      // outputs per register tile
constexpr int64_t kDepthStep = 512;     // a tile's rows for one step stay in L1
constexpr int64_t kPanel = 2 * kStrip;  // outputs per unit of work; their widened weights stay in L2
constexpr int64_t kBlock = 128;         // input rows per unit of work

#if defined(__x86_64__)
#define VOXLET_HALF __attribute__((target("avx2,fma,f16c")))

// Eight vectors transposed in place: v[i][j] becomes v[j][i].
VOXLET_HALF inline void transpose8(__m256 (&v)[8]) {
  __m256 t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_ps(v[i], v[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(v[i], v[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
    u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
    u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
    u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
  }
  for (int i = 0; i < 4; ++i) {
    v[i] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x20);
    v[i + 4] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x31);
  }
}

// Weights [firstOut, firstOut + count) over depth [from, to), widened and laid
// out depth-major in strips of kStrip outputs: strip s, depth k at
// packed[(s · (to − from) + k − from) · kStrip]. Outputs past the matrix are zeros.
VOXLET_HALF void packStrips(const uint16_t* weights, int64_t outputs, int64_t depth, int64_t firstOut, int64_t count,
                            int64_t from, int64_t to, float* packed) {
  const int64_t steps = to - from;
  for (int64_t strip = 0; strip * kStrip < count; ++strip) {
    float* out = packed + strip * steps * kStrip;
    for (int half = 0; half < 2; ++half) {
      const int64_t base = firstOut + strip * kStrip + half * kLanes;
      for (int64_t k = from; k < to; k += kLanes) {
        __m256 v[8];
        for (int i = 0; i < 8; ++i)
          v[i] =
              base + i < outputs && base + i < firstOut + count
                  ? _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + (base + i) * depth + k)))
                  : _mm256_setzero_ps();
        transpose8(v);
        for (int i = 0; i < 8; ++i) _mm256_storeu_ps(out + (k - from + i) * kStrip + half * kLanes, v[i]);
      }
    }
  }
}

// Rows [firstRow, firstRow + R) times one packed strip over `steps` depth
// values from `from`, stored to (or added to what an earlier step stored in)
// outputs [firstOut, firstOut + width).
template <int R>
VOXLET_HALF void tile(const float* strip, const float* rows, int64_t depth, int64_t firstRow, int64_t from,
                      int64_t steps, float* out, int64_t outputs, int64_t firstOut, int width, bool add) {
  __m256 acc[R][2];
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();
  const float* x = rows + firstRow * depth + from;
  for (int64_t k = 0; k < steps; ++k) {
    const __m256 low = _mm256_loadu_ps(strip + k * kStrip);
    const __m256 high = _mm256_loadu_ps(strip + k * kStrip + kLanes);
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
      const __m256 value = _mm256_broadcast_ss(x + r * depth + k);
      acc[r][0] = _mm256_fmadd_ps(low, value, acc[r][0]);
      acc[r][1] = _mm256_fmadd_ps(high, value, acc[r][1]);
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) {
    float* target = out + (firstRow + r) * outputs + firstOut;
    if (width == kStrip) {
      if (add) {
        acc[r][0] = _mm256_add_ps(acc[r][0], _mm256_loadu_ps(target));
        acc[r][1] = _mm256_add_ps(acc[r][1], _mm256_loadu_ps(target + kLanes));
      }
      _mm256_storeu_ps(target, acc[r][0]);
      _mm256_storeu_ps(target + kLanes, acc[r][1]);
    } else {
      alignas(32) float sums[kStrip];
      _mm256_store_ps(sums, acc[r][0]);
      _mm256_store_ps(sums + kLanes, acc[r][1]);
      for (int j = 0; j < width; ++j) target[j] = add ? target[j] + sums[j] : sums[j];
    }
  }
}

VOXLET_HALF void tileOfRows(int rowsLeft, const float* strip, const float* rows, int64_t depth, int64_t firstRow,
                            int64_t from, int64_t steps, float* out, int64_t outputs, int64_t firstOut, int width,
                            bool add) {
  switch (rowsLeft) {
    case 1:
      return tile<1>(strip, rows, depth, firstRow, from, steps, out, outputs, firstOut, width, add);
    case 2:
      return tile<2>(strip, rows, depth, firstRow, from, steps, out, outputs, firstOut, width, add);
    case 3:
      return tile<3>(strip, rows, depth, firstRow, from, steps, out, outputs, firstOut, width, add);
    case 4:
      return tile<4>(strip, rows, depth, firstRow, from, steps, out, outputs, firstOut, width, add);
    case 5:
      return tile<5>(strip, rows, depth, firstRow, from, steps, out, outputs, firstOut, width, add);
    default:
      return tile<6>(strip, rows, depth, firstRow, from, steps, out, outputs, firstOut, width, add);
  }
}

// Outputs [firstOut, endOut) of rows [firstRow, endRow): depth in steps; in
// each the panel's weights are widened once, then every tile of rows passes
// over them. `packed` holds kPanel · kDepthStep floats.
VOXLET_HALF void productBlock(const uint16_t* weights, int64_t outputs, int64_t depth, const float* rows, float* out,
                              int64_t firstOut, int64_t endOut, int64_t firstRow, int64_t endRow, float* packed) {
  for (int64_t from = 0; from < depth; from += kDepthStep) {
    const int64_t to = std::min(depth, from + kDepthStep), steps = to - from;
    packStrips(weights, outputs, depth, firstOut, endOut - firstOut, from, to, packed);
    for (int64_t r = firstRow; r < endRow; r += kTileRows) {
      const int rowsLeft = static_cast<int>(std::min<int64_t>(kTileRows, endRow - r));
      for (int64_t o = firstOut, strip = 0; o < endOut; o += kStrip, ++strip)
        tileOfRows(rowsLeft, packed + strip * steps * kStrip, rows, depth, r, from, steps, out, outputs, o,
                   static_cast<int>(std::min<int64_t>(kStrip, endOut - o)), from > 0);
    }
  }
}
#endif

bool cpuHasKernel() {
  static const bool supported = cpu::offersAll(cpu::supportedFeatures(), {"AVX", "AVX2", "FMA", "F16C"});
  return supported;
}

// The weight as a matrix of `outputs` rows of `depth` F16 values.
struct Matrix {
  int64_t outputs = 0;
  int64_t depth = 0;
};

bool matrixOf(const wsp_ggml_tensor* weight, Matrix& matrix) {
  if (weight == nullptr || weight->type != WSP_GGML_TYPE_F16 || weight->data == nullptr || weight->ne[3] != 1 ||
      !wsp_ggml_is_contiguous(weight))
    return false;
  // Plain CPU memory only: the graph's threads read the bytes in place.
  if (weight->buffer == nullptr || !wsp_ggml_backend_buffer_is_host(weight->buffer) ||
      wsp_ggml_backend_buffer_get_type(weight->buffer) != wsp_ggml_backend_cpu_buffer_type())
    return false;
  // A convolution's kernel [K, in, out]: im2col's columns run over the taps
  // within each input channel, as the kernel's rows do.
  matrix.outputs = weight->ne[2] == 1 ? weight->ne[1] : weight->ne[2];
  matrix.depth = wsp_ggml_nelements(weight) / matrix.outputs;
  return matrix.depth % 8 == 0;
}

#if defined(__x86_64__)
// Units [first, end) of the product: a unit is a panel of weight rows by a
// block of input rows, panel-major, so units taken at about the same time
// share a panel of weights in the cache.
void productUnits(const uint16_t* weights, int64_t outputs, int64_t depth, const float* rows, int64_t count, float* out,
                  int64_t first, int64_t end) {
  if (first >= end) return;
  const int64_t blocks = (count + kBlock - 1) / kBlock;
  alignas(32) float packed[kPanel * kDepthStep];  // 64 KB of the worker's stack
  for (int64_t unit = first; unit < end; ++unit) {
    const int64_t panel = unit / blocks, block = unit % blocks;
    productBlock(weights, outputs, depth, rows, out, panel * kPanel, std::min(outputs, (panel + 1) * kPanel),
                 block * kBlock, std::min(count, (block + 1) * kBlock), packed);
  }
}

int64_t unitsOf(int64_t outputs, int64_t count) {
  return (outputs + kPanel - 1) / kPanel * ((count + kBlock - 1) / kBlock);
}
#endif

void productOp(wsp_ggml_tensor* dst, int ith, int nth, void*) {
#if defined(__x86_64__)
  const wsp_ggml_tensor* weight = dst->src[0];
  const wsp_ggml_tensor* input = dst->src[1];
  const int64_t outputs = dst->ne[0], count = wsp_ggml_nrows(input);
  (void)ith;
  shareNodeUnits(dst, nth, unitsOf(outputs, count), [&](int64_t unit) {
    productUnits(static_cast<const uint16_t*>(weight->data), outputs, input->ne[0],
                 static_cast<const float*>(input->data), count, static_cast<float*>(dst->data), unit, unit + 1);
  });
#else
  (void)dst, (void)ith, (void)nth;
#endif
}

}  // namespace

bool halfMatrixProductsAvailable() {
#if defined(__x86_64__)
  return cpuHasKernel();
#else
  return false;
#endif
}

wsp_ggml_tensor* halfMatrixProduct(void*, wsp_ggml_context* ctx, wsp_ggml_tensor* weight, wsp_ggml_tensor* input) {
  Matrix matrix;
  if (!halfMatrixProductsAvailable() || !matrixOf(weight, matrix) || input == nullptr ||
      input->type != WSP_GGML_TYPE_F32 || input->ne[0] != matrix.depth || !wsp_ggml_is_contiguous(input) ||
      wsp_ggml_nrows(input) < kHalfProductLeastRows)
    return nullptr;
  // A kernel multiplies one matrix of columns; a 3-D weight with a batch of
  // inputs is a batched product, which is ggml's.
  if (weight->ne[2] != 1 && (input->ne[2] != 1 || input->ne[3] != 1)) return nullptr;
  wsp_ggml_tensor* args[] = {weight, input};
  return wsp_ggml_custom_4d(ctx, WSP_GGML_TYPE_F32, matrix.outputs, input->ne[1], input->ne[2], input->ne[3], args, 2,
                            productOp, WSP_GGML_N_TASKS_MAX, nullptr);
}

void halfMatrixProductRows(const uint16_t* weights, int64_t outputs, int64_t depth, const float* rows, int64_t count,
                           float* out) {
#if defined(__x86_64__)
  if (halfMatrixProductsAvailable() && depth % 8 == 0)
    productUnits(weights, outputs, depth, rows, count, out, 0, unitsOf(outputs, count));
#else
  (void)weights, (void)outputs, (void)depth, (void)rows, (void)count, (void)out;
#endif
}

}  // namespace voxlet
