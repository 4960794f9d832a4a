#include "llm/q4_kernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ggml.h"
#include "platform/cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define VOXLET_Q4_X86 1
#endif

namespace voxlet::q4 {
namespace {

constexpr int kBlock = 32;  // activations per int8 scale
constexpr int kMaxTokens = 4;  // tokens a tile kernel takes at once

float halfToFloat(uint16_t half) {
  const uint32_t sign = static_cast<uint32_t>(half & 0x8000u) << 16;
  const uint32_t exponent = (half >> 10) & 0x1fu;
  const uint32_t mantissa = half & 0x3ffu;
  if (exponent == 0) {
    const float value = std::ldexp(static_cast<float>(mantissa), -24);
    return sign != 0 ? -value : value;
  }
  if (exponent == 31) return std::bit_cast<float>(sign | 0x7f800000u | (mantissa << 13));
  return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

uint16_t loadHalf(const uint8_t* at) {
  uint16_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

float loadFloat(const uint8_t* at) {
  float value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// Where the parts of a quantised activation row lie.
struct ActivationRow {
  const int8_t* codes;
  const uint8_t* scales;  // float per kBlock
  const uint8_t* sums;    // float per group
  ActivationRow(const uint8_t* row, int64_t columns)
      : codes(reinterpret_cast<const int8_t*>(row)),
        scales(row + columns),
        sums(row + columns + columns / kBlock * 4) {}
  float scale(int64_t block) const { return loadFloat(scales + block * 4); }
  float sum(int64_t group) const { return loadFloat(sums + group * 4); }
};

// The reference: the same sums in the same order as the vector kernels.
template <int NB>
void tileScalar(const uint8_t* tile, int64_t columns, const uint8_t* const* x, float (*result)[16]) {
  const int64_t groups = columns / kGroupSize;
  for (int n = 0; n < NB; ++n) {
    const ActivationRow row(x[n], columns);
    float acc[kTileRows] = {};
    for (int64_t g = 0; g < groups; ++g) {
      const uint8_t* at = tile + g * kGroupTileBytes;
      const uint8_t* units = at + 32;
      for (int r = 0; r < kTileRows; ++r) {
        float part = 0;
        for (int block = 0; block < 2; ++block) {
          int sum = 0;
          for (int unit = block * 4; unit < block * 4 + 4; ++unit) {
            const int8_t* xs = row.codes + g * kGroupSize + unit * 8;
            for (int j = 0; j < 4; ++j) {
              const uint8_t byte = units[unit * 32 + r * 4 + j];
              sum += (byte & 0x0f) * xs[j] + (byte >> 4) * xs[4 + j];
            }
          }
          const float scaled = static_cast<float>(sum) * row.scale(g * 2 + block);
          part = block == 0 ? scaled : part + scaled;
        }
        acc[r] = part * halfToFloat(loadHalf(at + 2 * r)) + acc[r];
        acc[r] = halfToFloat(loadHalf(at + 16 + 2 * r)) * row.sum(g) + acc[r];
      }
    }
    std::copy(acc, acc + kTileRows, result[n]);
  }
}

float roundToHalf(float value) { return wsp_ggml_fp16_to_fp32(wsp_ggml_fp32_to_fp16(value)); }

// NOTE: the bias multiplies the sum of the quantised activations, not of the
// inputs: then the product is exactly the one with the quantised activations,
// whose errors meet the centred weights (scale * code + bias), not the codes
// alone, and largely cancel. Scales and sums are rounded to fp16 as in ggml's
// Q8_1 blocks, so the products are those of ggml's Q4_1 x Q8_1 kernels.
void storeScalesAndSums(uint8_t* row, int64_t columns, const float* scales) {
  const auto* codes = reinterpret_cast<const int8_t*>(row);
  uint8_t* sums = row + columns + columns / kBlock * 4;
  for (int64_t group = 0; group < columns / kGroupSize; ++group) {
    float total = 0;
    for (int64_t block = group * 2; block < group * 2 + 2; ++block) {
      int sum = 0;
      for (int i = 0; i < kBlock; ++i) sum += codes[block * kBlock + i];
      total += roundToHalf(static_cast<float>(sum) * scales[block]);
      const float stored = roundToHalf(scales[block]);
      std::memcpy(row + columns + block * 4, &stored, 4);
    }
    std::memcpy(sums + group * 4, &total, 4);
  }
}

void quantizeRowScalar(const float* x, int64_t columns, uint8_t* out) {
  auto* codes = reinterpret_cast<int8_t*>(out);
  std::vector<float> scales(static_cast<size_t>(columns / kBlock));
  for (int64_t block = 0; block < columns / kBlock; ++block) {
    const float* in = x + block * kBlock;
    float largest = 0;
    for (int i = 0; i < kBlock; ++i) largest = std::max(largest, std::fabs(in[i]));
    const float scale = largest / 127.0f;
    const float inverse = largest > 0 ? 127.0f / largest : 0.0f;
    for (int i = 0; i < kBlock; ++i) {
      const float value = in[i] * inverse;
      codes[block * kBlock + i] = std::isnan(value) ? 0 : static_cast<int8_t>(std::clamp(std::nearbyint(value), -127.0f, 127.0f));
    }
    scales[block] = scale;
  }
  storeScalesAndSums(out, columns, scales.data());
}

#if VOXLET_Q4_X86

#define VOXLET_AVX2 __attribute__((target("avx2,fma,f16c")))
#define VOXLET_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,avx2,fma,f16c")))

inline int32_t load32(const int8_t* at) {
  int32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

VOXLET_AVX2 void quantizeRowAvx2(const float* x, int64_t columns, uint8_t* out) {
  thread_local std::vector<float> scales;
  scales.resize(static_cast<size_t>(columns / kBlock));
  const __m256 signBit = _mm256_set1_ps(-0.0f);
  for (int64_t block = 0; block < columns / kBlock; ++block) {
    __m256 v[4];
    __m256 largest = _mm256_setzero_ps();
    for (int i = 0; i < 4; ++i) {
      v[i] = _mm256_loadu_ps(x + block * kBlock + i * 8);
      largest = _mm256_max_ps(largest, _mm256_andnot_ps(signBit, v[i]));
    }
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(largest), _mm256_extractf128_ps(largest, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_movehdup_ps(m));
    const float top = _mm_cvtss_f32(m);
    const float scale = top / 127.0f;
    const __m256 inverse = _mm256_set1_ps(top > 0 ? 127.0f / top : 0.0f);
    __m256i q[4];
    for (int i = 0; i < 4; ++i)
      q[i] = _mm256_cvtps_epi32(
          _mm256_round_ps(_mm256_mul_ps(v[i], inverse), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    // NaN converts to INT_MIN: packing saturates it to -128, which the kernels' sums still hold.
    const __m256i words = _mm256_packs_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
    const __m256i ordered = _mm256_permutevar8x32_epi32(words, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + block * kBlock), ordered);
    scales[block] = scale;
  }
  storeScalesAndSums(out, columns, scales.data());
}

// acc += the four products of unsigned `codes` and signed `x` bytes per
// 32-bit lane, in AVX-VNNI's VEX form, which processors without AVX-512 have.
// As inline assembly so that GCC keeps the accumulators in registers (its
// intrinsic copies them) and in ymm0-15, which the VEX form can address.
VOXLET_AVX2 inline __m256i dotBytesVex(__m256i acc, __m256i codes, __m256i x) {
  asm("%{vex%} vpdpbusd %2, %1, %0" : "+x"(acc) : "x"(codes), "x"(x));
  return acc;
}

// 8 rows x NB tokens. Products of a 4-bit code and an int8 pair up in 16 bits;
// 16 of them per lane (one block of 32) stay below 2^15. With VNNI they sum
// in 32 bits in one instruction: the same exact integers.
template <int NB, bool Vnni>
VOXLET_AVX2 void tileAvx2(const uint8_t* tile, int64_t columns, const uint8_t* const* x, float (*result)[16]) {
  const int64_t groups = columns / kGroupSize;
  const __m256i mask = _mm256_set1_epi8(0x0f);
  const __m256i ones = _mm256_set1_epi16(1);
  const int8_t* codes[NB];
  const uint8_t* scales[NB];
  const uint8_t* sums[NB];
  __m256 acc[NB];
  for (int n = 0; n < NB; ++n) {
    const ActivationRow row(x[n], columns);
    codes[n] = row.codes;
    scales[n] = row.scales;
    sums[n] = row.sums;
    acc[n] = _mm256_setzero_ps();
  }
  for (int64_t g = 0; g < groups; ++g) {
    const uint8_t* at = tile + g * kGroupTileBytes;
    const __m256 scale = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
    const __m256 bias = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16)));
    __m256 part[NB];
    for (int block = 0; block < 2; ++block) {
      __m256i sum[NB];
      for (int n = 0; n < NB; ++n) sum[n] = _mm256_setzero_si256();
      for (int unit = block * 4; unit < block * 4 + 4; ++unit) {
        const __m256i packed = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 32 + unit * 32));
        const __m256i low = _mm256_and_si256(packed, mask);
        const __m256i high = _mm256_and_si256(_mm256_srli_epi16(packed, 4), mask);
        for (int n = 0; n < NB; ++n) {
          const int8_t* xs = codes[n] + g * kGroupSize + unit * 8;
          if constexpr (Vnni) {
            sum[n] = dotBytesVex(sum[n], low, _mm256_set1_epi32(load32(xs)));
            sum[n] = dotBytesVex(sum[n], high, _mm256_set1_epi32(load32(xs + 4)));
          } else {
            sum[n] = _mm256_add_epi16(sum[n], _mm256_maddubs_epi16(low, _mm256_set1_epi32(load32(xs))));
            sum[n] = _mm256_add_epi16(sum[n], _mm256_maddubs_epi16(high, _mm256_set1_epi32(load32(xs + 4))));
          }
        }
      }
      for (int n = 0; n < NB; ++n) {
        const __m256 total = _mm256_cvtepi32_ps(Vnni ? sum[n] : _mm256_madd_epi16(sum[n], ones));
        const __m256 dx = _mm256_set1_ps(loadFloat(scales[n] + (g * 2 + block) * 4));
        part[n] = block == 0 ? _mm256_mul_ps(total, dx) : _mm256_fmadd_ps(total, dx, part[n]);
      }
    }
    for (int n = 0; n < NB; ++n) {
      acc[n] = _mm256_fmadd_ps(part[n], scale, acc[n]);
      acc[n] = _mm256_fmadd_ps(bias, _mm256_set1_ps(loadFloat(sums[n] + g * 4)), acc[n]);
    }
  }
  for (int n = 0; n < NB; ++n) _mm256_storeu_ps(result[n], acc[n]);
}

// GCC 12 reads the deliberately undefined upper halves of the casts as uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
constexpr size_t kPrefetchAhead = 8 * kGroupTileBytes;

// 16 rows (two neighbouring tiles) x NB tokens, the products summed in 32 bits.
template <int NB>
VOXLET_AVX512 void tilePairAvx512(const uint8_t* first, const uint8_t* second, int64_t columns,
                                  const uint8_t* const* x, float (*result)[16]) {
  const int64_t groups = columns / kGroupSize;
  const __m512i mask = _mm512_set1_epi8(0x0f);
  const int8_t* codes[NB];
  const uint8_t* scales[NB];
  const uint8_t* sums[NB];
  __m512 acc[NB];
  for (int n = 0; n < NB; ++n) {
    const ActivationRow row(x[n], columns);
    codes[n] = row.codes;
    scales[n] = row.scales;
    sums[n] = row.sums;
    acc[n] = _mm512_setzero_ps();
  }
  for (int64_t g = 0; g < groups; ++g) {
    const uint8_t* a = first + g * kGroupTileBytes;
    const uint8_t* b = second + g * kGroupTileBytes;
    if (NB == 1) {
      // One token reads each weight once, straight from memory: ask for the
      // lines of both tiles well ahead, more than the prefetchers keep in
      // flight for two streams.
      for (int line = 0; line < 5; ++line) {
        _mm_prefetch(reinterpret_cast<const char*>(a + kPrefetchAhead + line * 64), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(b + kPrefetchAhead + line * 64), _MM_HINT_T0);
      }
    }
    const __m512 scale = _mm512_cvtph_ps(_mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), 1));
    const __m512 bias = _mm512_cvtph_ps(_mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 16))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16)), 1));
    __m512 part[NB];
    for (int block = 0; block < 2; ++block) {
      __m512i sum[NB];
      for (int n = 0; n < NB; ++n) sum[n] = _mm512_setzero_si512();
      for (int unit = block * 4; unit < block * 4 + 4; ++unit) {
        const __m512i packed = _mm512_inserti64x4(
            _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 32 + unit * 32))),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32 + unit * 32)), 1);
        const __m512i low = _mm512_and_si512(packed, mask);
        const __m512i high = _mm512_and_si512(_mm512_srli_epi16(packed, 4), mask);
        for (int n = 0; n < NB; ++n) {
          const int8_t* xs = codes[n] + g * kGroupSize + unit * 8;
          sum[n] = _mm512_dpbusd_epi32(sum[n], low, _mm512_set1_epi32(load32(xs)));
          sum[n] = _mm512_dpbusd_epi32(sum[n], high, _mm512_set1_epi32(load32(xs + 4)));
        }
      }
      for (int n = 0; n < NB; ++n) {
        const __m512 total = _mm512_cvtepi32_ps(sum[n]);
        const __m512 dx = _mm512_set1_ps(loadFloat(scales[n] + (g * 2 + block) * 4));
        part[n] = block == 0 ? _mm512_mul_ps(total, dx) : _mm512_fmadd_ps(total, dx, part[n]);
      }
    }
    for (int n = 0; n < NB; ++n) {
      acc[n] = _mm512_fmadd_ps(part[n], scale, acc[n]);
      acc[n] = _mm512_fmadd_ps(bias, _mm512_set1_ps(loadFloat(sums[n] + g * 4)), acc[n]);
    }
  }
  for (int n = 0; n < NB; ++n) _mm512_storeu_ps(result[n], acc[n]);
}
#pragma GCC diagnostic pop

#endif

using TileKernel = void (*)(const uint8_t*, int64_t, const uint8_t* const*, float (*)[16]);

template <template <int> class Pick>
TileKernel forTokens(int tokens) {
  switch (tokens) {
    case 1: return Pick<1>::kernel;
    case 2: return Pick<2>::kernel;
    case 3: return Pick<3>::kernel;
    default: return Pick<4>::kernel;
  }
}

template <int NB>
struct ScalarPick {
  static constexpr TileKernel kernel = tileScalar<NB>;
};
#if VOXLET_Q4_X86
template <int NB>
struct Avx2Pick {
  static constexpr TileKernel kernel = tileAvx2<NB, false>;
};
template <int NB>
struct AvxVnniPick {
  static constexpr TileKernel kernel = tileAvx2<NB, true>;
};
#endif

}  // namespace

Isa bestIsa() {
  static const Isa best = [] {
#if VOXLET_Q4_X86
    const auto features = cpu::supportedFeatures();
    if (cpu::offersAll(features, {"AVX512F", "AVX512BW", "AVX512VL", "AVX512VNNI", "AVX2", "FMA", "F16C"}))
      return Isa::Avx512Vnni;
    if (cpu::offersAll(features, {"AVX2", "FMA", "F16C", "AVX-VNNI"})) return Isa::AvxVnni;
    if (cpu::offersAll(features, {"AVX2", "FMA", "F16C"})) return Isa::Avx2;
#endif
    return Isa::Scalar;
  }();
  return best;
}

const char* isaName(Isa isa) {
  switch (isa) {
    case Isa::Avx512Vnni: return "AVX-512 VNNI";
    case Isa::AvxVnni: return "AVX-VNNI";
    case Isa::Avx2: return "AVX2";
    case Isa::Scalar: break;
  }
  return "scalar";
}

void pack(uint8_t* out, const uint8_t* codes, const uint16_t* scales, const uint16_t* biases, int64_t rows,
          int64_t columns) {
  const int64_t groups = columns / kGroupSize;
  const size_t bytesPerTile = tileBytes(columns);
  auto code = [&](int64_t row, int64_t column) -> uint8_t {
    if (row >= rows) return 0;
    const int64_t index = row * columns + column;
    return static_cast<uint8_t>((codes[index / 2] >> ((index % 2) * 4)) & 0x0f);
  };
  for (int64_t tile = 0; tile < tileCount(rows); ++tile) {
    for (int64_t g = 0; g < groups; ++g) {
      uint8_t* at = out + static_cast<size_t>(tile) * bytesPerTile + static_cast<size_t>(g) * kGroupTileBytes;
      for (int r = 0; r < kTileRows; ++r) {
        const int64_t row = tile * kTileRows + r;
        const uint16_t scale = row < rows ? scales[row * groups + g] : 0;
        const uint16_t bias = row < rows ? biases[row * groups + g] : 0;
        std::memcpy(at + 2 * r, &scale, 2);
        std::memcpy(at + 16 + 2 * r, &bias, 2);
        for (int unit = 0; unit < 8; ++unit)
          for (int j = 0; j < 4; ++j) {
            const int64_t column = g * kGroupSize + unit * 8 + j;
            at[32 + unit * 32 + r * 4 + j] = static_cast<uint8_t>(code(row, column) | (code(row, column + 4) << 4));
          }
      }
    }
  }
}

void dequantizeRow(const uint8_t* packed, int64_t row, int64_t columns, float* out) {
  const int64_t groups = columns / kGroupSize;
  const uint8_t* tile = packed + static_cast<size_t>(row / kTileRows) * tileBytes(columns);
  const int r = static_cast<int>(row % kTileRows);
  for (int64_t g = 0; g < groups; ++g) {
    const uint8_t* at = tile + g * kGroupTileBytes;
    const float scale = halfToFloat(loadHalf(at + 2 * r));
    const float bias = halfToFloat(loadHalf(at + 16 + 2 * r));
    float* dst = out + g * kGroupSize;
    for (int unit = 0; unit < 8; ++unit)
      for (int j = 0; j < 4; ++j) {
        const uint8_t byte = at[32 + unit * 32 + r * 4 + j];
        dst[unit * 8 + j] = static_cast<float>(byte & 0x0f) * scale + bias;
        dst[unit * 8 + 4 + j] = static_cast<float>(byte >> 4) * scale + bias;
      }
  }
}

void quantizeRow(const float* x, int64_t columns, uint8_t* out) {
#if VOXLET_Q4_X86
  if (bestIsa() != Isa::Scalar) return quantizeRowAvx2(x, columns, out);
#endif
  quantizeRowScalar(x, columns, out);
}

void multiply(Isa isa, const uint8_t* packed, int64_t rows, int64_t columns, const uint8_t* activations,
              int64_t tokens, float* out, int64_t outStride, int64_t firstTile, int64_t endTile) {
  const size_t bytesPerTile = tileBytes(columns);
  const size_t rowBytes = quantizedRowBytes(columns);
  for (int64_t t0 = 0; t0 < tokens; t0 += kMaxTokens) {
    const int count = static_cast<int>(std::min<int64_t>(kMaxTokens, tokens - t0));
    const uint8_t* x[kMaxTokens];
    for (int n = 0; n < count; ++n) x[n] = activations + static_cast<size_t>(t0 + n) * rowBytes;
    for (int64_t tile = firstTile; tile < endTile;) {
      float result[kMaxTokens][16];
      const uint8_t* at = packed + static_cast<size_t>(tile) * bytesPerTile;
      int tiles = 1;
#if VOXLET_Q4_X86
      if (isa == Isa::Avx512Vnni && tile + 1 < endTile) {
        switch (count) {
          case 1: tilePairAvx512<1>(at, at + bytesPerTile, columns, x, result); break;
          case 2: tilePairAvx512<2>(at, at + bytesPerTile, columns, x, result); break;
          case 3: tilePairAvx512<3>(at, at + bytesPerTile, columns, x, result); break;
          default: tilePairAvx512<4>(at, at + bytesPerTile, columns, x, result); break;
        }
        tiles = 2;
      } else if (isa == Isa::AvxVnni) {
        forTokens<AvxVnniPick>(count)(at, columns, x, result);
      } else if (isa != Isa::Scalar) {
        forTokens<Avx2Pick>(count)(at, columns, x, result);
      } else
#endif
      {
        forTokens<ScalarPick>(count)(at, columns, x, result);
      }
      const int64_t end = std::min(rows, (tile + tiles) * kTileRows);
      for (int n = 0; n < count; ++n) {
        float* dst = out + (t0 + n) * outStride;
        for (int64_t row = tile * kTileRows; row < end; ++row) dst[row] = result[n][row - tile * kTileRows];
      }
      tile += tiles;
    }
  }
}

}  // namespace voxlet::q4
