#include "neural/int8_convolution.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "ggml.h"
#include "neural/node_units.h"
#include "neural/vector_math.h"
#include "platform/cpu_features.h"

namespace voxlet {

namespace {

constexpr int kPanel = 32;        // output channels per packed panel (two 16-lane vectors)
constexpr int kRows = 8;          // pixels per register tile
constexpr int64_t kBlock = 64;    // pixels per unit of work handed to a thread
constexpr int kScaleBytes = 8;    // each quantised pixel ends with its float scale and minimum

int64_t roundUp(int64_t value, int64_t step) { return (value + step - 1) / step * step; }

float readFloat(const uint8_t* at) {
  float value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// One register tile: up to kRows pixels × one panel of 32 output channels.
struct Tile {
  const uint8_t* rows[kRows];     // each pixel's top-left tap in the padded image
  float* out[kRows];              // where each pixel's outputs go
  const float* residual[kRows];   // added before the activation (nullptr: none)
  int validRows = 0;
  const int64_t* tapOffsets = nullptr;
  int taps = 0;
  int groups = 0;                 // padded input channels / 4
  int64_t inBytes = 0;            // offset of the scale inside a pixel
  const int8_t* weights = nullptr;
  const float* tapSums = nullptr;
  const float* scales = nullptr;
  const float* bias = nullptr;
  int outCount = 0;               // real output channels of the panel
  Int8Activation activation = Int8Activation::none;
};

float activate(float value, Int8Activation activation) {
  switch (activation) {
    case Int8Activation::none: return value;
    case Int8Activation::relu: return value > 0.0f ? value : 0.0f;  // vmaxps(value, 0)
    case Int8Activation::gelu: return 0.5f * value * (1.0f + std::erf(value * 0.70710678118654752f));
  }
  return value;
}

void tilePortable(const Tile& tile) {
  float sums[kRows][kPanel] = {};
  for (int t = 0; t < tile.taps; ++t) {
    const int8_t* weights = tile.weights + static_cast<int64_t>(t) * tile.groups * kPanel * 4;
    for (int r = 0; r < tile.validRows; ++r) {
      const uint8_t* pixel = tile.rows[r] + tile.tapOffsets[t];
      int32_t dot[kPanel] = {};
      for (int g = 0; g < tile.groups; ++g) {
        const int8_t* w = weights + static_cast<int64_t>(g) * kPanel * 4;
        for (int j = 0; j < kPanel; ++j)
          for (int i = 0; i < 4; ++i) dot[j] += int32_t{pixel[4 * g + i]} * int32_t{w[4 * j + i]};
      }
      const float scale = readFloat(pixel + tile.inBytes);
      const float minimum = readFloat(pixel + tile.inBytes + 4);
      // The vector kernels' fused operations in their order: every kernel
      // gives the same bits.
      for (int j = 0; j < kPanel; ++j) {
        sums[r][j] = std::fma(static_cast<float>(dot[j]), scale, sums[r][j]);
        sums[r][j] = std::fma(minimum, tile.tapSums[t * kPanel + j], sums[r][j]);
      }
    }
  }
  for (int r = 0; r < tile.validRows; ++r) {
    for (int j = 0; j < tile.outCount; ++j) {
      float value = std::fma(sums[r][j], tile.scales[j], tile.bias[j]);
      if (tile.residual[r] != nullptr) value += tile.residual[r][j];
      tile.out[r][j] = activate(value, tile.activation);
    }
  }
}

#if defined(__x86_64__)
// GCC 12's AVX-512 headers build their "undefined" vectors by
// self-initialisation, which its optimiser then reports as (maybe)
// uninitialised in every function that inlines them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#define VOXLET_VNNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,fma")))

// acc += the four-byte dot products of unsigned x and signed w, in place.
// GCC 12 copies every accumulator of the intrinsic's form twice per step and
// spills some (the loop ran at a third of the unit's rate); the tied operand
// keeps them in their registers.
VOXLET_VNNI inline __m512i dotAdd(__m512i acc, __m512i x, __m512i w) {
  asm("vpdpbusd %2, %1, %0" : "+v"(acc) : "v"(x), "v"(w));
  return acc;
}

// One tap's integer sums over every input group, for kRows pixels.
VOXLET_VNNI inline void addTapVnni(__m512i (&dot)[kRows][2], const uint8_t* const (&pixel)[kRows], const int8_t* w,
                                   int groups) {
  for (int g = 0; g < groups; ++g, w += kPanel * 4) {
    const __m512i low = _mm512_loadu_si512(w);
    const __m512i high = _mm512_loadu_si512(w + 64);
#pragma GCC unroll 8
    for (int r = 0; r < kRows; ++r) {
      int32_t four;
      std::memcpy(&four, pixel[r] + 4 * g, 4);
      const __m512i x = _mm512_set1_epi32(four);
      dot[r][0] = dotAdd(dot[r][0], x, low);
      dot[r][1] = dotAdd(dot[r][1], x, high);
    }
  }
}

// Scales, bias, residual and activation of a finished tile, then the store.
template <Int8Activation Activation>
VOXLET_VNNI inline void storeTileVnni(const Tile& tile, const __m512 (&sums)[kRows][2]) {
  const __m512 scaleLow = _mm512_loadu_ps(tile.scales), scaleHigh = _mm512_loadu_ps(tile.scales + 16);
  const __m512 biasLow = _mm512_loadu_ps(tile.bias), biasHigh = _mm512_loadu_ps(tile.bias + 16);
  const __mmask16 maskLow = static_cast<__mmask16>(tile.outCount >= 16 ? 0xFFFF : (1u << tile.outCount) - 1);
  const __mmask16 maskHigh =
      static_cast<__mmask16>(tile.outCount >= 32 ? 0xFFFF : tile.outCount <= 16 ? 0 : (1u << (tile.outCount - 16)) - 1);
  const __m512 zero = _mm512_setzero_ps();
#pragma GCC unroll 8
  for (int r = 0; r < kRows; ++r) {
    if (r >= tile.validRows) break;
    __m512 low = _mm512_fmadd_ps(sums[r][0], scaleLow, biasLow);
    __m512 high = _mm512_fmadd_ps(sums[r][1], scaleHigh, biasHigh);
    if (tile.residual[r] != nullptr) {
      low = _mm512_add_ps(low, _mm512_maskz_loadu_ps(maskLow, tile.residual[r]));
      high = _mm512_add_ps(high, _mm512_maskz_loadu_ps(maskHigh, tile.residual[r] + 16));
    }
    if constexpr (Activation == Int8Activation::relu) {
      low = _mm512_max_ps(low, zero);
      high = _mm512_max_ps(high, zero);
    } else if constexpr (Activation == Int8Activation::gelu) {
      low = vec512::geluErf(low);
      high = vec512::geluErf(high);
    }
    _mm512_mask_storeu_ps(tile.out[r], maskLow, low);
    _mm512_mask_storeu_ps(tile.out[r] + 16, maskHigh, high);
  }
}

// One instance per activation, so that the ReLU networks' tiles carry none
// of GELU's code.
template <Int8Activation Activation>
VOXLET_VNNI void tileVnni(const Tile& tile) {
  __m512 sums[kRows][2];
#pragma GCC unroll 8
  for (int r = 0; r < kRows; ++r) sums[r][0] = sums[r][1] = _mm512_setzero_ps();
  for (int t = 0; t < tile.taps; ++t) {
    const int8_t* w = tile.weights + static_cast<int64_t>(t) * tile.groups * kPanel * 4;
    const uint8_t* pixel[kRows];
#pragma GCC unroll 8
    for (int r = 0; r < kRows; ++r) pixel[r] = tile.rows[r] + tile.tapOffsets[t];
    __m512i dot[kRows][2];
#pragma GCC unroll 8
    for (int r = 0; r < kRows; ++r) dot[r][0] = dot[r][1] = _mm512_setzero_si512();
    addTapVnni(dot, pixel, w, tile.groups);
    const __m512 sumLow = _mm512_loadu_ps(tile.tapSums + t * kPanel);
    const __m512 sumHigh = _mm512_loadu_ps(tile.tapSums + t * kPanel + 16);
#pragma GCC unroll 8
    for (int r = 0; r < kRows; ++r) {
      const __m512 scale = _mm512_set1_ps(readFloat(pixel[r] + tile.inBytes));
      const __m512 minimum = _mm512_set1_ps(readFloat(pixel[r] + tile.inBytes + 4));
      sums[r][0] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot[r][0]), scale, sums[r][0]);
      sums[r][1] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot[r][1]), scale, sums[r][1]);
      sums[r][0] = _mm512_fmadd_ps(minimum, sumLow, sums[r][0]);
      sums[r][1] = _mm512_fmadd_ps(minimum, sumHigh, sums[r][1]);
    }
  }
  storeTileVnni<Activation>(tile, sums);
}

// One pixel of 16·n channels: bounds, then levels with unsigned saturation.
VOXLET_VNNI void quantizePixelVnni(const float* source, int64_t channels, uint8_t* pixel, float& scale, float& low) {
  __m512 lowest = _mm512_loadu_ps(source), highest = lowest;
  for (int64_t c = 16; c < channels; c += 16) {
    const __m512 x = _mm512_loadu_ps(source + c);
    lowest = _mm512_min_ps(lowest, x);
    highest = _mm512_max_ps(highest, x);
  }
  low = _mm512_reduce_min_ps(lowest);
  scale = (_mm512_reduce_max_ps(highest) - low) / 255.0f;
  const __m512 inverse = _mm512_set1_ps(scale > 0 ? 1.0f / scale : 0.0f);
  const __m512 offset = _mm512_set1_ps(low);
  for (int64_t c = 0; c < channels; c += 16) {
    const __m512 level = _mm512_mul_ps(_mm512_sub_ps(_mm512_loadu_ps(source + c), offset), inverse);
    const __m512i rounded = _mm512_max_epi32(_mm512_cvtps_epi32(level), _mm512_setzero_si512());
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pixel + c), _mm512_cvtusepi32_epi8(rounded));
  }
}

// One weight row of 16·n values to levels of its largest magnitude / 127,
// rounded half away from zero like the scalar form: the fraction after
// truncation is exact, so the tie test is too. Returns the levels' sum.
VOXLET_VNNI int32_t weightLevelsVnni(const float* row, int64_t count, int8_t* out, float& scale) {
  __m512 largest = _mm512_setzero_ps();
  for (int64_t c = 0; c < count; c += 16) largest = _mm512_max_ps(largest, _mm512_abs_ps(_mm512_loadu_ps(row + c)));
  scale = _mm512_reduce_max_ps(largest) / 127.0f;
  const __m512 inverse = _mm512_set1_ps(scale > 0 ? 1.0f / scale : 0.0f);
  const __m512 half = _mm512_set1_ps(0.5f), one = _mm512_set1_ps(1.0f), bound = _mm512_set1_ps(127.0f);
  __m512i sum = _mm512_setzero_si512();
  for (int64_t c = 0; c < count; c += 16) {
    const __m512 v = _mm512_mul_ps(_mm512_loadu_ps(row + c), inverse);
    __m512 whole = _mm512_roundscale_ps(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __mmask16 away = _mm512_cmp_ps_mask(_mm512_abs_ps(_mm512_sub_ps(v, whole)), half, _CMP_GE_OQ);
    const __mmask16 negative = _mm512_cmp_ps_mask(v, _mm512_setzero_ps(), _CMP_LT_OQ);
    whole = _mm512_mask_add_ps(whole, static_cast<__mmask16>(away & ~negative), whole, one);
    whole = _mm512_mask_sub_ps(whole, static_cast<__mmask16>(away & negative), whole, one);
    const __m512 clamped = _mm512_max_ps(_mm512_min_ps(whole, bound), _mm512_sub_ps(_mm512_setzero_ps(), bound));
    const __m512i levels = _mm512_cvttps_epi32(clamped);
    sum = _mm512_add_epi32(sum, levels);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c), _mm512_cvtsepi32_epi8(levels));
  }
  return _mm512_reduce_add_epi32(sum);
}

bool hasVnni() {
  static const bool supported =
      cpu::offersAll(cpu::supportedFeatures(), {"AVX512F", "AVX512BW", "AVX512VL", "AVX512VNNI"});
  return supported;
}

bool hasAvx2() {
  static const bool supported = cpu::offersAll(cpu::supportedFeatures(), {"AVX", "AVX2"});
  return supported;
}

bool hasAvx2Fma() {
  static const bool supported = hasAvx2() && cpu::offersAll(cpu::supportedFeatures(), {"FMA"});
  return supported;
}

#define VOXLET_AVX2 __attribute__((target("avx2,fma")))

constexpr int kStageChannels = 256;  // input channels widened to 16 bits at a time (4 KiB for kRows pixels)

// acc += the pair products of x and w, in place: as with dotAdd, GCC copies
// the intrinsics' accumulators each step and kept one on the stack.
VOXLET_AVX2 inline __m256i maddAdd(__m256i acc, __m256i x, __m256i w) {
  __m256i product;
  asm("vpmaddwd %3, %2, %1\n\tvpaddd %1, %0, %0" : "+x"(acc), "=&x"(product) : "x"(x), "x"(w));
  return acc;
}

// One tap's integer sums for kRows pixels × one panel, exactly those of
// vpdpbusd: AVX2 has no exact unsigned × signed byte product (vpmaddubsw
// saturates its pairs), so inputs and weights are widened to 16 bits and
// vpmaddwd adds each pair in 32 bits. The weights are the VNNI panel's bytes,
// widened as read: four outputs of four channels a vector, so each output's
// sum lives in two lanes (channels 0-1, 2-3) until the end.
VOXLET_AVX2 inline void tapSumsAvx2(const uint8_t* const (&pixel)[kRows], const int8_t* weights, int groups,
                                    int32_t (&out)[kRows][kPanel]) {
  alignas(32) int16_t stage[kRows][kStageChannels];
  alignas(32) int32_t lanes[kRows][2 * kPanel];
  for (int first = 0; first < groups; first += kStageChannels / 4) {
    const int count = std::min(groups - first, kStageChannels / 4);
    for (int r = 0; r < kRows; ++r) {
      const uint8_t* from = pixel[r] + 4 * first;
      int c = 0;
      for (; c + 16 <= 4 * count; c += 16)
        _mm256_store_si256(reinterpret_cast<__m256i*>(stage[r] + c),
                           _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + c))));
      for (; c < 4 * count; c += 4) {
        int32_t four;
        std::memcpy(&four, from + c, 4);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(stage[r] + c), _mm_cvtepu8_epi16(_mm_cvtsi32_si128(four)));
      }
    }
    // Four pixels × eight outputs at a time: twelve registers.
    for (int half = 0; half < kRows; half += 4) {
      for (int octet = 0; octet < kPanel / 8; ++octet) {
        __m256i acc[4][2];
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
          int32_t* at = lanes[half + i] + 16 * octet;
          acc[i][0] = first == 0 ? _mm256_setzero_si256() : _mm256_load_si256(reinterpret_cast<const __m256i*>(at));
          acc[i][1] =
              first == 0 ? _mm256_setzero_si256() : _mm256_load_si256(reinterpret_cast<const __m256i*>(at + 8));
        }
        const int8_t* w = weights + static_cast<int64_t>(first) * kPanel * 4 + 32 * octet;
        for (int g = 0; g < count; ++g, w += kPanel * 4) {
          const __m256i low = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w)));
          const __m256i high = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 16)));
#pragma GCC unroll 4
          for (int i = 0; i < 4; ++i) {
            long long four;
            std::memcpy(&four, stage[half + i] + 4 * g, 8);
            const __m256i x = _mm256_set1_epi64x(four);
            acc[i][0] = maddAdd(acc[i][0], x, low);
            acc[i][1] = maddAdd(acc[i][1], x, high);
          }
        }
        if (first + count < groups) {
#pragma GCC unroll 4
          for (int i = 0; i < 4; ++i) {
            int32_t* at = lanes[half + i] + 16 * octet;
            _mm256_store_si256(reinterpret_cast<__m256i*>(at), acc[i][0]);
            _mm256_store_si256(reinterpret_cast<__m256i*>(at + 8), acc[i][1]);
          }
          continue;
        }
        // Lane pairs to outputs: hadd gives outputs 0 1 4 5 | 2 3 6 7.
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i)
          _mm256_store_si256(reinterpret_cast<__m256i*>(out[half + i] + 8 * octet),
                             _mm256_permute4x64_epi64(_mm256_hadd_epi32(acc[i][0], acc[i][1]), 0xD8));
      }
    }
  }
}

// The VNNI tile's float operations, eight lanes at a time.
template <Int8Activation Activation>
VOXLET_AVX2 void tileAvx2(const Tile& tile) {
  __m256 sums[kRows][kPanel / 8];
  for (auto& row : sums)
    for (auto& part : row) part = _mm256_setzero_ps();
  for (int t = 0; t < tile.taps; ++t) {
    const uint8_t* pixel[kRows];
    for (int r = 0; r < kRows; ++r) pixel[r] = tile.rows[r] + tile.tapOffsets[t];
    alignas(32) int32_t dot[kRows][kPanel];
    tapSumsAvx2(pixel, tile.weights + static_cast<int64_t>(t) * tile.groups * kPanel * 4, tile.groups, dot);
    for (int r = 0; r < kRows; ++r) {
      const __m256 scale = _mm256_set1_ps(readFloat(pixel[r] + tile.inBytes));
      const __m256 minimum = _mm256_set1_ps(readFloat(pixel[r] + tile.inBytes + 4));
#pragma GCC unroll 4
      for (int q = 0; q < kPanel / 8; ++q) {
        const __m256 integer = _mm256_cvtepi32_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(dot[r] + 8 * q)));
        sums[r][q] = _mm256_fmadd_ps(integer, scale, sums[r][q]);
        sums[r][q] = _mm256_fmadd_ps(minimum, _mm256_loadu_ps(tile.tapSums + t * kPanel + 8 * q), sums[r][q]);
      }
    }
  }
  __m256i masks[kPanel / 8];
  for (int q = 0; q < kPanel / 8; ++q)
    masks[q] = _mm256_cmpgt_epi32(_mm256_set1_epi32(tile.outCount - 8 * q), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  const __m256 zero = _mm256_setzero_ps();
  for (int r = 0; r < tile.validRows; ++r) {
#pragma GCC unroll 4
    for (int q = 0; q < kPanel / 8; ++q) {
      __m256 value = _mm256_fmadd_ps(sums[r][q], _mm256_loadu_ps(tile.scales + 8 * q), _mm256_loadu_ps(tile.bias + 8 * q));
      if (tile.residual[r] != nullptr) value = _mm256_add_ps(value, _mm256_maskload_ps(tile.residual[r] + 8 * q, masks[q]));
      if constexpr (Activation == Int8Activation::relu) {
        value = _mm256_max_ps(value, zero);
      } else if constexpr (Activation == Int8Activation::gelu) {
        value = vec256::geluErf(value);
      }
      _mm256_maskstore_ps(tile.out[r] + 8 * q, masks[q], value);
    }
  }
}

// One pixel of 8·n channels, as quantizePixelVnni.
VOXLET_AVX2 void quantizePixelAvx2(const float* source, int64_t channels, uint8_t* pixel, float& scale, float& low) {
  __m256 lowest = _mm256_loadu_ps(source), highest = lowest;
  for (int64_t c = 8; c < channels; c += 8) {
    const __m256 x = _mm256_loadu_ps(source + c);
    lowest = _mm256_min_ps(lowest, x);
    highest = _mm256_max_ps(highest, x);
  }
  alignas(32) float lows[8], highs[8];
  _mm256_store_ps(lows, lowest);
  _mm256_store_ps(highs, highest);
  low = lows[0];
  float high = highs[0];
  for (int i = 1; i < 8; ++i) {
    low = std::min(low, lows[i]);
    high = std::max(high, highs[i]);
  }
  scale = (high - low) / 255.0f;
  const __m256 inverse = _mm256_set1_ps(scale > 0 ? 1.0f / scale : 0.0f);
  const __m256 offset = _mm256_set1_ps(low);
  for (int64_t c = 0; c < channels; c += 8) {
    const __m256 level = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(source + c), offset), inverse);
    // Rounded to nearest even; the packs saturate to 0…255 (NaN's INT_MIN to 0).
    const __m256i rounded = _mm256_cvtps_epi32(level);
    const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(rounded), _mm256_extracti128_si256(rounded, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pixel + c), _mm_packus_epi16(words, words));
  }
}

// The scalar path's scale and levels, eight weights at a time, for
// processors without AVX-512: the scalar loop was most of a large model's
// load. `count` is a multiple of 8.
__attribute__((target("avx2"))) int32_t weightLevelsAvx2(const float* row, int64_t count, int8_t* out,
                                                         float& scale) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  __m256 largest = _mm256_setzero_ps();
  for (int64_t c = 0; c < count; c += 8)
    largest = _mm256_max_ps(_mm256_and_ps(_mm256_loadu_ps(row + c), magnitude), largest);  // std::max's order
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, largest);
  float top = 0;
  for (float lane : lanes) top = std::max(top, lane);
  scale = top / 127.0f;
  const __m256 inverse = _mm256_set1_ps(scale > 0 ? 1.0f / scale : 0.0f);
  const __m256 half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f), bound = _mm256_set1_ps(127.0f);
  const __m256 lowest = _mm256_set1_ps(-127.0f), zero = _mm256_setzero_ps();
  __m256i sum = _mm256_setzero_si256();
  for (int64_t c = 0; c < count; c += 8) {
    const __m256 v = _mm256_mul_ps(_mm256_loadu_ps(row + c), inverse);
    const __m256 whole = _mm256_round_ps(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m256 away = _mm256_cmp_ps(_mm256_and_ps(_mm256_sub_ps(v, whole), magnitude), half, _CMP_GE_OQ);
    const __m256 step = _mm256_blendv_ps(one, _mm256_sub_ps(zero, one), _mm256_cmp_ps(v, zero, _CMP_LT_OQ));
    const __m256 rounded = _mm256_add_ps(whole, _mm256_and_ps(away, step));
    // max() before min(): a NaN takes max's second operand, -127, as the
    // scalar conversion does.
    const __m256i levels = _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(rounded, lowest), bound));
    sum = _mm256_add_epi32(sum, levels);
    const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(levels), _mm256_extracti128_si256(levels, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + c), _mm_packs_epi16(words, words));
  }
  alignas(32) int32_t parts[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(parts), sum);
  int32_t total = 0;
  for (int32_t part : parts) total += part;
  return total;
}

#pragma GCC diagnostic pop
#endif

void runTile(const Tile& tile, Int8Kernel kernel) {
#if defined(__x86_64__)
  if (kernel == Int8Kernel::automatic && hasVnni()) {
    switch (tile.activation) {
      case Int8Activation::none: return tileVnni<Int8Activation::none>(tile);
      case Int8Activation::relu: return tileVnni<Int8Activation::relu>(tile);
      case Int8Activation::gelu: return tileVnni<Int8Activation::gelu>(tile);
    }
  }
  if ((kernel == Int8Kernel::automatic || kernel == Int8Kernel::avx2) && hasAvx2Fma()) {
    switch (tile.activation) {
      case Int8Activation::none: return tileAvx2<Int8Activation::none>(tile);
      case Int8Activation::relu: return tileAvx2<Int8Activation::relu>(tile);
      case Int8Activation::gelu: return tileAvx2<Int8Activation::gelu>(tile);
    }
  }
#endif
  tilePortable(tile);
}

int64_t outSize(int64_t size, int kernel, int stride) { return (size + 2 * (kernel / 2) - kernel) / stride + 1; }

void quantizeOp(wsp_ggml_tensor* dst, int ith, int nth, void* userdata) {
  const wsp_ggml_tensor* image = dst->src[0];
  const int64_t border = *static_cast<const int*>(userdata);
  const int64_t rows = dst->ne[2];
  if (border == 0 && rows == 1) {
    // A linear layer's one row of pixels: the threads share it by pixels.
    const int64_t pixels = image->ne[1];
    const int64_t first = pixels * ith / nth, end = pixels * (ith + 1) / nth;
    if (first == end) return;
    const int64_t pixelBytes = dst->ne[0];
    quantizeImageRows(static_cast<const float*>(image->data) + first * image->ne[0], image->ne[0], end - first, 1, 0,
                      static_cast<uint8_t*>(dst->data) + first * pixelBytes, 0, 1);
    return;
  }
  const int64_t first = rows * ith / nth, end = rows * (ith + 1) / nth;
  quantizeImageRows(static_cast<const float*>(image->data), image->ne[0], image->ne[1], image->ne[2], border,
                    static_cast<uint8_t*>(dst->data), first, end);
}

const int kConvolutionBorder = 1;
const int kLinearBorder = 0;

wsp_ggml_tensor* quantizeWithBorder(wsp_ggml_context* ctx, wsp_ggml_tensor* image, const int& border) {
  if (!wsp_ggml_is_contiguous(image)) image = wsp_ggml_cont(ctx, image);
  const int64_t pixelBytes = roundUp(image->ne[0], 4) + kScaleBytes;
  wsp_ggml_tensor* args[] = {image};
  return wsp_ggml_custom_4d(ctx, WSP_GGML_TYPE_I8, pixelBytes, image->ne[1] + 2 * border,
                            image->ne[2] + 2 * border, 1, args, 1, quantizeOp, WSP_GGML_N_TASKS_MAX,
                            const_cast<int*>(&border));
}

template <int64_t Border>
void applyOp(wsp_ggml_tensor* dst, int ith, int nth, void* userdata) {
  const auto* convolution = static_cast<const Int8Convolution*>(userdata);
  const wsp_ggml_tensor* quantized = dst->src[0];
  Int8Convolution::Geometry geometry;
  geometry.pixels = static_cast<const uint8_t*>(quantized->data);
  geometry.pixelBytes = quantized->ne[0];
  geometry.paddedWidth = quantized->ne[1];
  geometry.border = Border;
  geometry.outWidth = dst->ne[1];
  geometry.outHeight = dst->ne[2];
  geometry.out = static_cast<float*>(dst->data);
  if (dst->src[1] != nullptr) geometry.residual = static_cast<const float*>(dst->src[1]->data);
  const int64_t pixels = geometry.outWidth * geometry.outHeight;
  const int64_t blocks = (pixels + kBlock - 1) / kBlock;
  const int panels = static_cast<int>((convolution->shape().out + kPanel - 1) / kPanel);
  const int64_t units = blocks * panels;
  // Panel-major, so units taken at about the same time share a panel of
  // weights in the cache.
  (void)ith;
  shareNodeUnits(dst, nth, units, [&](int64_t unit) {
    const int panel = static_cast<int>(unit / blocks);
    const int64_t block = unit % blocks;
    convolution->computeTile(geometry, block * kBlock, std::min(pixels, (block + 1) * kBlock), panel,
                             Int8Kernel::automatic);
  });
}

}  // namespace

bool int8KernelAvailable(Int8Kernel kernel) {
#if defined(__x86_64__)
  if (kernel == Int8Kernel::avx2) return hasAvx2Fma();
#endif
  return kernel != Int8Kernel::avx2;
}

bool int8ProductsRunNatively() {
#if defined(__x86_64__)
  return hasVnni();
#else
  return false;
#endif
}

void quantizeImageRows(const float* image, int64_t channels, int64_t width, int64_t height, int64_t border,
                       uint8_t* out, int64_t firstRow, int64_t endRow, Int8Kernel kernel) {
  const int64_t padded = roundUp(channels, 4);
  const int64_t pixelBytes = padded + kScaleBytes;
  const int64_t paddedWidth = width + 2 * border;
  for (int64_t row = firstRow; row < endRow; ++row) {
    uint8_t* line = out + row * paddedWidth * pixelBytes;
    const int64_t y = row - border;
    if (y < 0 || y >= height) {
      std::memset(line, 0, static_cast<size_t>(paddedWidth * pixelBytes));
      continue;
    }
    std::memset(line, 0, static_cast<size_t>(border * pixelBytes));
    std::memset(line + (border + width) * pixelBytes, 0, static_cast<size_t>(border * pixelBytes));
    for (int64_t x = 0; x < width; ++x) {
      const float* source = image + (y * width + x) * channels;
      uint8_t* pixel = line + (border + x) * pixelBytes;
#if defined(__x86_64__)
      if (channels % 16 == 0 && kernel == Int8Kernel::automatic && hasVnni()) {
        float scale = 0, low = 0;
        quantizePixelVnni(source, channels, pixel, scale, low);
        std::memcpy(pixel + padded, &scale, 4);
        std::memcpy(pixel + padded + 4, &low, 4);
        continue;
      }
      if (channels % 8 == 0 && kernel != Int8Kernel::portable && hasAvx2Fma()) {
        float scale = 0, low = 0;
        quantizePixelAvx2(source, channels, pixel, scale, low);
        std::memcpy(pixel + padded, &scale, 4);
        std::memcpy(pixel + padded + 4, &low, 4);
        continue;
      }
#endif
      float low = source[0], high = source[0];
      for (int64_t c = 1; c < channels; ++c) {
        low = std::min(low, source[c]);
        high = std::max(high, source[c]);
      }
      const float scale = (high - low) / 255.0f;
      const float inverse = scale > 0 ? 1.0f / scale : 0.0f;
      for (int64_t c = 0; c < channels; ++c) {
        // Nearest, ties to even, as the vector conversions round; NaN to 0.
        const float level = std::min(std::max(0.0f, (source[c] - low) * inverse), 255.0f);
        pixel[c] = static_cast<uint8_t>(std::nearbyint(level));
      }
      std::memset(pixel + channels, 0, static_cast<size_t>(padded - channels));
      std::memcpy(pixel + padded, &scale, 4);
      std::memcpy(pixel + padded + 4, &low, 4);
    }
  }
}

namespace {

// Rounds half away from zero like std::lround, without its library call
// (a model's worth of weights is packed at load); exact for any float.
int8_t weightLevel(float value) {
  const double v = value;
  return static_cast<int8_t>(std::clamp(static_cast<int>(v >= 0 ? v + 0.5 : v - 0.5), -127, 127));
}

// One output's scale: its largest weight magnitude is level 127.
float weightScale(const float* weights, size_t count) {
  float largest = 0;
  for (size_t i = 0; i < count; ++i) largest = std::max(largest, std::fabs(weights[i]));
  return largest / 127.0f;
}

}  // namespace

Int8Convolution Int8Convolution::sized(const Shape& shape, Int8Activation activation) {
  Int8Convolution result;
  result.shape_ = shape;
  result.activation_ = activation;
  result.paddedIn_ = static_cast<int>(roundUp(shape.in, 4));
  result.panels_ = (shape.out + kPanel - 1) / kPanel;
  const int taps = shape.kernel * shape.kernel, groups = result.paddedIn_ / 4;
  result.packed_.assign(static_cast<size_t>(result.panels_) * taps * groups * kPanel * 4, 0);
  result.tapSums_.assign(static_cast<size_t>(result.panels_) * taps * kPanel, 0.0f);
  result.scales_.assign(static_cast<size_t>(result.panels_) * kPanel, 0.0f);
  result.bias_.assign(result.scales_.size(), 0.0f);
  return result;
}

// A row at a time in one vector loop, then its groups of four placed in the
// panel. `rowOf(o)` gives output o's `in` weights.
template <typename Rows>
void Int8Convolution::packLinearRows(Int8Convolution& result, std::span<const float> bias, Rows rowOf) {
  const int in = result.shape_.in, groups = result.paddedIn_ / 4;
  std::vector<int8_t> levels(static_cast<size_t>(result.paddedIn_), 0);
  for (int o = 0; o < result.shape_.out; ++o) {
    const float* row = rowOf(o);
    float scale = 0;
    int32_t sum = 0;
#if defined(__x86_64__)
    if (in % 16 == 0 && hasVnni()) {
      sum = weightLevelsVnni(row, in, levels.data(), scale);
    } else if (in % 8 == 0 && hasAvx2()) {
      sum = weightLevelsAvx2(row, in, levels.data(), scale);
    } else
#endif
    {
      scale = weightScale(row, static_cast<size_t>(in));
      const float inverse = scale > 0 ? 1.0f / scale : 0.0f;
      for (int c = 0; c < in; ++c) {
        levels[static_cast<size_t>(c)] = weightLevel(row[c] * inverse);
        sum += levels[static_cast<size_t>(c)];
      }
    }
    const int panel = o / kPanel, j = o % kPanel;
    result.scales_[static_cast<size_t>(o)] = scale;
    if (!bias.empty()) result.bias_[static_cast<size_t>(o)] = bias[static_cast<size_t>(o)];
    result.tapSums_[static_cast<size_t>(panel) * kPanel + j] = static_cast<float>(sum);
    int8_t* out = result.packed_.data() + (static_cast<size_t>(panel) * groups * kPanel + j) * 4;
    for (int g = 0; g < groups; ++g) std::memcpy(out + static_cast<size_t>(g) * kPanel * 4, &levels[4 * g], 4);
  }
}

Int8Convolution Int8Convolution::packLinear(int out, int in, const std::function<void(int, float*)>& rowOf) {
  Int8Convolution result = sized({out, in, 1, 1}, Int8Activation::none);
  std::vector<float> row(static_cast<size_t>(in));
  packLinearRows(result, {}, [&](int o) {
    rowOf(o, row.data());
    return static_cast<const float*>(row.data());
  });
  return result;
}

Int8Convolution Int8Convolution::pack(const Shape& shape, std::span<const float> weights, std::span<const float> bias,
                                      Int8Activation activation, bool swapKernelAxes) {
  Int8Convolution result = sized(shape, activation);
  const int k = shape.kernel, taps = k * k, groups = result.paddedIn_ / 4;
  const auto at = [&](int o, int c, int row, int column) {
    const int kh = swapKernelAxes ? column : row, kw = swapKernelAxes ? row : column;
    return weights[((static_cast<size_t>(o) * shape.in + c) * k + kh) * k + kw];
  };
  if (k == 1) {
    packLinearRows(result, bias, [&](int o) { return weights.data() + static_cast<size_t>(o) * shape.in; });
    return result;
  }
  for (int o = 0; o < shape.out; ++o) {
    const float scale = weightScale(weights.data() + static_cast<size_t>(o) * shape.in * taps,
                                    static_cast<size_t>(shape.in) * taps);
    const float inverse = scale > 0 ? 1.0f / scale : 0.0f;
    const int panel = o / kPanel, j = o % kPanel;
    result.scales_[static_cast<size_t>(o)] = scale;
    if (!bias.empty()) result.bias_[static_cast<size_t>(o)] = bias[static_cast<size_t>(o)];
    for (int t = 0; t < taps; ++t) {
      int32_t sum = 0;
      int8_t* panelTap = result.packed_.data() + (static_cast<size_t>(panel) * taps + t) * groups * kPanel * 4 +
                         static_cast<size_t>(j) * 4;
      for (int c = 0; c < shape.in; ++c) {
        const int8_t q = weightLevel(at(o, c, t / k, t % k) * inverse);
        sum += q;
        panelTap[static_cast<size_t>(c / 4) * kPanel * 4 + c % 4] = q;
      }
      result.tapSums_[(static_cast<size_t>(panel) * taps + t) * kPanel + j] = static_cast<float>(sum);
    }
  }
  return result;
}

void Int8Convolution::computeTile(const Geometry& geometry, int64_t firstPixel, int64_t endPixel, int panel,
                                  Int8Kernel kernel) const {
  const int k = shape_.kernel, taps = k * k;
  int64_t tapOffsets[49];
  for (int t = 0; t < taps && t < 49; ++t)
    tapOffsets[t] = ((t / k) * geometry.paddedWidth + t % k) * geometry.pixelBytes;
  Tile tile;
  tile.tapOffsets = tapOffsets;
  tile.taps = taps;
  tile.groups = paddedIn_ / 4;
  tile.inBytes = paddedIn_;
  const size_t panelOffset = static_cast<size_t>(panel) * kPanel;
  tile.weights = packed_.data() + panelOffset * taps * tile.groups * 4;
  tile.tapSums = tapSums_.data() + panelOffset * taps;
  tile.scales = scales_.data() + panelOffset;
  tile.bias = bias_.data() + panelOffset;
  tile.outCount = std::min(kPanel, shape_.out - panel * kPanel);
  tile.activation = activation_;
  const int64_t offset = geometry.border - k / 2;  // padded coordinate of the top-left tap at output 0
  for (int64_t first = firstPixel; first < endPixel; first += kRows) {
    tile.validRows = static_cast<int>(std::min<int64_t>(kRows, endPixel - first));
    for (int r = 0; r < kRows; ++r) {
      const int64_t pixel = first + std::min(r, tile.validRows - 1);
      const int64_t y = pixel / geometry.outWidth, x = pixel % geometry.outWidth;
      tile.rows[r] = geometry.pixels +
                     ((y * shape_.stride + offset) * geometry.paddedWidth + x * shape_.stride + offset) *
                         geometry.pixelBytes;
      tile.out[r] = geometry.out + pixel * shape_.out + panelOffset;
      tile.residual[r] = geometry.residual != nullptr ? geometry.residual + pixel * shape_.out + panelOffset : nullptr;
    }
    runTile(tile, kernel);
  }
}

wsp_ggml_tensor* Int8Convolution::quantize(wsp_ggml_context* ctx, wsp_ggml_tensor* image) {
  return quantizeWithBorder(ctx, image, kConvolutionBorder);
}

wsp_ggml_tensor* Int8Convolution::apply(wsp_ggml_context* ctx, wsp_ggml_tensor* quantized, int imageWidth,
                                        int imageHeight, wsp_ggml_tensor* residual) const {
  if (residual != nullptr && !wsp_ggml_is_contiguous(residual)) residual = wsp_ggml_cont(ctx, residual);
  wsp_ggml_tensor* args[] = {quantized, residual};
  return wsp_ggml_custom_4d(ctx, WSP_GGML_TYPE_F32, shape_.out, outSize(imageWidth, shape_.kernel, shape_.stride),
                            outSize(imageHeight, shape_.kernel, shape_.stride), 1, args, residual != nullptr ? 2 : 1,
                            applyOp<kConvolutionBorder>, WSP_GGML_N_TASKS_MAX, const_cast<Int8Convolution*>(this));
}

wsp_ggml_tensor* Int8Convolution::quantizeRows(wsp_ggml_context* ctx, wsp_ggml_tensor* rows) {
  wsp_ggml_tensor* image = wsp_ggml_reshape_3d(ctx, wsp_ggml_is_contiguous(rows) ? rows : wsp_ggml_cont(ctx, rows),
                                               rows->ne[0], rows->ne[1] * rows->ne[2] * rows->ne[3], 1);
  return quantizeWithBorder(ctx, image, kLinearBorder);
}

wsp_ggml_tensor* Int8Convolution::linearOf(wsp_ggml_context* ctx, wsp_ggml_tensor* quantized,
                                           const wsp_ggml_tensor* rows, wsp_ggml_tensor* residual) const {
  if (residual != nullptr && !wsp_ggml_is_contiguous(residual)) residual = wsp_ggml_cont(ctx, residual);
  wsp_ggml_tensor* args[] = {quantized, residual};
  wsp_ggml_tensor* out = wsp_ggml_custom_4d(ctx, WSP_GGML_TYPE_F32, shape_.out, quantized->ne[1], 1, 1, args,
                                            residual != nullptr ? 2 : 1,
                                            applyOp<kLinearBorder>, WSP_GGML_N_TASKS_MAX,
                                            const_cast<Int8Convolution*>(this));
  return wsp_ggml_reshape_4d(ctx, out, shape_.out, rows->ne[1], rows->ne[2], rows->ne[3]);
}

wsp_ggml_tensor* Int8Convolution::linear(wsp_ggml_context* ctx, wsp_ggml_tensor* rows, wsp_ggml_tensor* residual) const {
  return linearOf(ctx, quantizeRows(ctx, rows), rows, residual);
}

std::vector<float> Int8Convolution::run(std::span<const float> image, int width, int height, Int8Kernel kernel,
                                        std::span<const float> residual) const {
  const int64_t border = kConvolutionBorder;
  const int64_t pixelBytes = paddedIn_ + kScaleBytes;
  const int64_t paddedWidth = width + 2 * border, paddedHeight = height + 2 * border;
  std::vector<uint8_t> quantized(static_cast<size_t>(paddedWidth * paddedHeight * pixelBytes));
  quantizeImageRows(image.data(), shape_.in, width, height, border, quantized.data(), 0, paddedHeight, kernel);
  Geometry geometry;
  geometry.pixels = quantized.data();
  geometry.pixelBytes = pixelBytes;
  geometry.paddedWidth = paddedWidth;
  geometry.border = border;
  geometry.outWidth = outSize(width, shape_.kernel, shape_.stride);
  geometry.outHeight = outSize(height, shape_.kernel, shape_.stride);
  std::vector<float> out(static_cast<size_t>(geometry.outWidth * geometry.outHeight * shape_.out));
  geometry.out = out.data();
  if (!residual.empty()) geometry.residual = residual.data();
  for (int panel = 0; panel < panels_; ++panel)
    computeTile(geometry, 0, geometry.outWidth * geometry.outHeight, panel, kernel);
  return out;
}

}  // namespace voxlet
