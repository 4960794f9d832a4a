#include "neural/half_cache_attention.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "ggml.h"
#include "neural/vector_math.h"
#include "platform/cpu_features.h"

namespace voxlet {
namespace {

constexpr int64_t kDepth = 64;        // values per head row: every Whisper size's
constexpr int64_t kQueryBlock = 32;   // queries per unit of work

// The scale travels in the operation's user pointer: ggml keeps that pointer
// with the node, and a float fits in its bits.
void* scaleAsPointer(float scale) {
  uint32_t bits;
  std::memcpy(&bits, &scale, sizeof bits);
  return reinterpret_cast<void*>(static_cast<uintptr_t>(bits));
}

float scaleOfPointer(void* pointer) {
  const auto bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
  float scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return scale;
}

// A thread's working rows, kept between calls (ggml's threads live as long
// as its pool) so a step allocates nothing.
struct Scratch {
  std::vector<float> keys;     // [keys rounded up to the form's tile][kDepth], the pad rows zero
  std::vector<float> values;   // [keys][kDepth]
  std::vector<float> queries;  // [kDepth][kQueryBlock]: the block transposed and scaled
  std::vector<float> mask;     // [keys][kQueryBlock]: the block's mask rows transposed
  std::vector<float> scores;   // [keys rounded up][kQueryBlock] and a row to spare, then the softmax weights
  std::vector<int64_t> cells;  // the cache cells read, in order
};

#if defined(__x86_64__)
// The block's queries, scaled, into scratch.queries, and its rows of the mask
// into scratch.mask, both as columns; returns the mask's columns, or nullptr
// without a mask.
const float* transposeBlock(Scratch& scratch, const wsp_ggml_tensor* q, const wsp_ggml_tensor* mask, float scale,
                            int64_t head, int64_t first, int64_t count, int64_t keys) {
  const int64_t* cells = scratch.cells.data();
  float* queries = scratch.queries.data();
  std::fill(scratch.queries.begin(), scratch.queries.end(), 0.0f);
  for (int64_t c = 0; c < count; ++c) {
    const char* row = static_cast<const char*>(q->data) + (first + c) * q->nb[1] + head * q->nb[2];
    float values[kDepth];
    if (q->nb[0] == sizeof(float)) {
      std::memcpy(values, row, sizeof values);
    } else {
      for (int64_t d = 0; d < kDepth; ++d) std::memcpy(&values[d], row + d * q->nb[0], sizeof(float));
    }
    for (int64_t d = 0; d < kDepth; ++d) queries[d * kQueryBlock + c] = values[d] * scale;
  }
  if (mask == nullptr) return nullptr;
  float* columns = scratch.mask.data();
  for (int64_t j = 0; j < keys; ++j)
    for (int64_t c = 0; c < kQueryBlock; ++c) {
      float value = 0.0f;
      if (c < count) {
        const auto* row = reinterpret_cast<const wsp_ggml_fp16_t*>(static_cast<const char*>(mask->data) +
                                                                   (first + c) * mask->nb[1]);
        value = wsp_ggml_fp16_to_fp32(row[cells[j]]);
      }
      columns[j * kQueryBlock + c] = value;
    }
  return columns;
}

// One form's inner loops: the head's keys and values widened into scratch,
// then a block of queries [first, first + count) attended over them.
struct Form {
  int64_t keyTile;  // the scores' register tile: the widened keys are padded to a multiple
  void (*widenHead)(Scratch& scratch, const wsp_ggml_tensor* k, const wsp_ggml_tensor* v, int64_t head, int64_t keys);
  void (*attendBlock)(Scratch& scratch, const wsp_ggml_tensor* q, const wsp_ggml_tensor* mask, wsp_ggml_tensor* dst,
                      float scale, int64_t head, int64_t first, int64_t count, int64_t keys);
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#define VOXLET_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,f16c,fma")))

namespace avx512 {

constexpr int64_t kKeyTile = 8;  // keys per register tile of scores
constexpr int64_t kOutRows = 4;  // queries per register tile of outputs

VOXLET_AVX512 void widenRow(const void* half, float* out) {
  const auto* in = static_cast<const __m256i*>(half);
  for (int i = 0; i < kDepth / 16; ++i) _mm512_storeu_ps(out + 16 * i, _mm512_cvtph_ps(_mm256_loadu_si256(in + i)));
}

// The scores of kKeyTile keys with Vectors·16 queries: per depth step, the
// queries' values as vectors and each key's value broadcast.
template <int Vectors>
VOXLET_AVX512 void scoreTile(const float* keys, const float* queries, float* scores) {
  __m512 acc[kKeyTile][Vectors];
#pragma GCC unroll 8
  for (int r = 0; r < kKeyTile; ++r)
    for (int x = 0; x < Vectors; ++x) acc[r][x] = _mm512_setzero_ps();
  for (int64_t d = 0; d < kDepth; ++d) {
    __m512 q[Vectors];
    for (int x = 0; x < Vectors; ++x) q[x] = _mm512_loadu_ps(queries + d * kQueryBlock + 16 * x);
#pragma GCC unroll 8
    for (int r = 0; r < kKeyTile; ++r) {
      const __m512 key = _mm512_set1_ps(keys[r * kDepth + d]);
      for (int x = 0; x < Vectors; ++x) acc[r][x] = _mm512_fmadd_ps(key, q[x], acc[r][x]);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < kKeyTile; ++r)
    for (int x = 0; x < Vectors; ++x) _mm512_storeu_ps(scores + r * kQueryBlock + 16 * x, acc[r][x]);
}

// Softmax down each column of one vector of 16 queries; returns 1 / the sum
// per query (0 for a query with every key masked).
VOXLET_AVX512 __m512 softmaxColumns(float* scores, const float* mask, int64_t keys) {
  const __m512 minusInfinity = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
  __m512 largest = minusInfinity;
  for (int64_t j = 0; j < keys; ++j) {
    __m512 s = _mm512_loadu_ps(scores + j * kQueryBlock);
    if (mask != nullptr) {
      s = _mm512_add_ps(s, _mm512_loadu_ps(mask + j * kQueryBlock));
      _mm512_storeu_ps(scores + j * kQueryBlock, s);
    }
    largest = _mm512_max_ps(largest, s);
  }
  // A column with every key masked: its weights are all zero below.
  const __mmask16 empty = _mm512_cmp_ps_mask(largest, minusInfinity, _CMP_EQ_OQ);
  largest = _mm512_mask_mov_ps(largest, empty, _mm512_setzero_ps());
  __m512 sum = _mm512_setzero_ps();
  for (int64_t j = 0; j < keys; ++j) {
    const __m512 s = _mm512_loadu_ps(scores + j * kQueryBlock);
    __m512 e = vec512::expNonPositive(_mm512_sub_ps(s, largest));
    if (mask != nullptr) e = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(s, minusInfinity, _CMP_NEQ_UQ), e);
    _mm512_storeu_ps(scores + j * kQueryBlock, e);
    sum = _mm512_add_ps(sum, e);
  }
  const __mmask16 positive = _mm512_cmp_ps_mask(sum, _mm512_setzero_ps(), _CMP_GT_OQ);
  return _mm512_maskz_div_ps(positive, _mm512_set1_ps(1.0f), sum);
}

// kOutRows queries' weighted sums of the values, each row of 64 in four vectors.
VOXLET_AVX512 void outputTile(const float* weights, const float* values, int64_t keys, const float* inverse,
                              float* const (&out)[kOutRows], int rows) {
  __m512 acc[kOutRows][4];
#pragma GCC unroll 4
  for (int r = 0; r < kOutRows; ++r)
    for (int t = 0; t < 4; ++t) acc[r][t] = _mm512_setzero_ps();
  for (int64_t j = 0; j < keys; ++j) {
    const float* row = values + j * kDepth;
    const __m512 v0 = _mm512_loadu_ps(row), v1 = _mm512_loadu_ps(row + 16), v2 = _mm512_loadu_ps(row + 32),
                 v3 = _mm512_loadu_ps(row + 48);
#pragma GCC unroll 4
    for (int r = 0; r < kOutRows; ++r) {
      const __m512 p = _mm512_set1_ps(weights[j * kQueryBlock + r]);
      acc[r][0] = _mm512_fmadd_ps(p, v0, acc[r][0]);
      acc[r][1] = _mm512_fmadd_ps(p, v1, acc[r][1]);
      acc[r][2] = _mm512_fmadd_ps(p, v2, acc[r][2]);
      acc[r][3] = _mm512_fmadd_ps(p, v3, acc[r][3]);
    }
  }
  for (int r = 0; r < rows; ++r) {
    const __m512 scale = _mm512_set1_ps(inverse[r]);
    for (int t = 0; t < 4; ++t) _mm512_storeu_ps(out[r] + 16 * t, _mm512_mul_ps(acc[r][t], scale));
  }
}

// One head's block of queries [first, first + count) against the head's
// widened keys and values in `scratch`.
VOXLET_AVX512 void attendBlock(Scratch& scratch, const wsp_ggml_tensor* q, const wsp_ggml_tensor* mask,
                               wsp_ggml_tensor* dst, float scale, int64_t head, int64_t first, int64_t count,
                               int64_t keys) {
  const float* queries = scratch.queries.data();
  const float* maskColumns = transposeBlock(scratch, q, mask, scale, head, first, count, keys);

  const int vectors = count > 16 ? 2 : 1;
  float* scores = scratch.scores.data();
  const int64_t tiles = (keys + kKeyTile - 1) / kKeyTile;
  for (int64_t tile = 0; tile < tiles; ++tile) {
    const float* keyRows = scratch.keys.data() + tile * kKeyTile * kDepth;
    float* scoreRows = scores + tile * kKeyTile * kQueryBlock;
    if (vectors == 2)
      scoreTile<2>(keyRows, queries, scoreRows);
    else
      scoreTile<1>(keyRows, queries, scoreRows);
  }
  alignas(64) float inverse[kQueryBlock];
  for (int x = 0; x < vectors; ++x)
    _mm512_store_ps(inverse + 16 * x,
                    softmaxColumns(scores + 16 * x, maskColumns != nullptr ? maskColumns + 16 * x : nullptr, keys));

  for (int64_t c = 0; c < count; c += kOutRows) {
    const int rows = static_cast<int>(std::min(kOutRows, count - c));
    float* out[kOutRows];
    for (int r = 0; r < kOutRows; ++r)
      out[r] = reinterpret_cast<float*>(static_cast<char*>(dst->data) + head * dst->nb[1] +
                                        (first + c + std::min(r, rows - 1)) * dst->nb[2]);
    outputTile(scores + c, scratch.values.data(), keys, inverse + c, out, rows);
  }
}

VOXLET_AVX512 void widenHead(Scratch& scratch, const wsp_ggml_tensor* k, const wsp_ggml_tensor* v, int64_t head,
                             int64_t keys) {
  for (int64_t j = 0; j < keys; ++j) {
    const int64_t cell = scratch.cells[static_cast<size_t>(j)];
    widenRow(static_cast<const char*>(k->data) + cell * k->nb[1] + head * k->nb[2], scratch.keys.data() + j * kDepth);
    widenRow(static_cast<const char*>(v->data) + cell * v->nb[1] + head * v->nb[2], scratch.values.data() + j * kDepth);
  }
}

}  // namespace avx512

constexpr Form kAvx512{avx512::kKeyTile, avx512::widenHead, avx512::attendBlock};

#undef VOXLET_AVX512

// The same loops in vectors of 8: 16 registers instead of 32, so the tiles
// are smaller. Each score and each output sums in the same order as there.
#define VOXLET_AVX2 __attribute__((target("avx2,fma,f16c")))

namespace avx2 {

constexpr int64_t kKeyTile = 6;  // keys per register tile of scores, with two vectors of queries
constexpr int64_t kOutRows = 6;  // queries per register tile of outputs, with two vectors of values
constexpr int64_t kKeyRun = 64;  // keys whose values (16 KB) and weights the output tiles take in one pass

VOXLET_AVX2 void widenRow(const void* half, float* out) {
  const auto* in = static_cast<const __m128i*>(half);
  for (int i = 0; i < kDepth / 8; ++i) _mm256_storeu_ps(out + 8 * i, _mm256_cvtph_ps(_mm_loadu_si128(in + i)));
}

// The scores of kKeyTile keys with Vectors·8 queries.
template <int Vectors>
VOXLET_AVX2 void scoreTile(const float* keys, const float* queries, float* scores) {
  __m256 acc[kKeyTile][Vectors];
#pragma GCC unroll 6
  for (int r = 0; r < kKeyTile; ++r)
    for (int x = 0; x < Vectors; ++x) acc[r][x] = _mm256_setzero_ps();
  for (int64_t d = 0; d < kDepth; ++d) {
    __m256 q[Vectors];
    for (int x = 0; x < Vectors; ++x) q[x] = _mm256_loadu_ps(queries + d * kQueryBlock + 8 * x);
#pragma GCC unroll 6
    for (int r = 0; r < kKeyTile; ++r) {
      const __m256 key = _mm256_broadcast_ss(keys + r * kDepth + d);
      for (int x = 0; x < Vectors; ++x) acc[r][x] = _mm256_fmadd_ps(key, q[x], acc[r][x]);
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < kKeyTile; ++r)
    for (int x = 0; x < Vectors; ++x) _mm256_storeu_ps(scores + r * kQueryBlock + 8 * x, acc[r][x]);
}

// Softmax down each column of one vector of 8 queries; returns 1 / the sum
// per query (0 for a query with every key masked).
VOXLET_AVX2 __m256 softmaxColumns(float* scores, const float* mask, int64_t keys) {
  const __m256 minusInfinity = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  __m256 largest = minusInfinity;
  for (int64_t j = 0; j < keys; ++j) {
    __m256 s = _mm256_loadu_ps(scores + j * kQueryBlock);
    if (mask != nullptr) {
      s = _mm256_add_ps(s, _mm256_loadu_ps(mask + j * kQueryBlock));
      _mm256_storeu_ps(scores + j * kQueryBlock, s);
    }
    largest = _mm256_max_ps(largest, s);
  }
  // A column with every key masked: its weights are all zero below.
  largest = _mm256_andnot_ps(_mm256_cmp_ps(largest, minusInfinity, _CMP_EQ_OQ), largest);
  __m256 sum = _mm256_setzero_ps();
  for (int64_t j = 0; j < keys; ++j) {
    const __m256 s = _mm256_loadu_ps(scores + j * kQueryBlock);
    __m256 e = vec256::expNonPositive(_mm256_sub_ps(s, largest));
    if (mask != nullptr) e = _mm256_and_ps(_mm256_cmp_ps(s, minusInfinity, _CMP_NEQ_UQ), e);
    _mm256_storeu_ps(scores + j * kQueryBlock, e);
    sum = _mm256_add_ps(sum, e);
  }
  const __m256 positive = _mm256_cmp_ps(sum, _mm256_setzero_ps(), _CMP_GT_OQ);
  return _mm256_and_ps(positive, _mm256_div_ps(_mm256_set1_ps(1.0f), sum));
}

// kOutRows queries' weighted sums of the values of keys [begin, end), 16
// of each row's 64 at a time, added to the sums of the keys before `begin`
// that `out` holds unless `begin` is 0; scaled by `inverse` when `end` is the
// last key. The weights of all kOutRows columns are read, the ones past
// `rows` (past the block's end, in the spare row of scores) to no effect.
VOXLET_AVX2 void outputTile(const float* weights, const float* values, int64_t begin, int64_t end, bool last,
                            const float* inverse, float* const (&out)[kOutRows], int rows) {
  for (int64_t part = 0; part < kDepth; part += 16) {
    __m256 acc[kOutRows][2];
#pragma GCC unroll 6
    for (int r = 0; r < kOutRows; ++r) {
      if (begin == 0) {
        acc[r][0] = acc[r][1] = _mm256_setzero_ps();
      } else {
        acc[r][0] = _mm256_loadu_ps(out[r] + part);
        acc[r][1] = _mm256_loadu_ps(out[r] + part + 8);
      }
    }
    for (int64_t j = begin; j < end; ++j) {
      const float* row = values + j * kDepth + part;
      const __m256 v0 = _mm256_loadu_ps(row), v1 = _mm256_loadu_ps(row + 8);
#pragma GCC unroll 6
      for (int r = 0; r < kOutRows; ++r) {
        const __m256 p = _mm256_broadcast_ss(weights + j * kQueryBlock + r);
        acc[r][0] = _mm256_fmadd_ps(p, v0, acc[r][0]);
        acc[r][1] = _mm256_fmadd_ps(p, v1, acc[r][1]);
      }
    }
    // Unrolled whole, so that the accumulators stay in registers.
#pragma GCC unroll 6
    for (int r = 0; r < kOutRows; ++r) {
      if (r >= rows) break;
      const __m256 scale = _mm256_set1_ps(last ? inverse[r] : 1.0f);
      _mm256_storeu_ps(out[r] + part, _mm256_mul_ps(acc[r][0], scale));
      _mm256_storeu_ps(out[r] + part + 8, _mm256_mul_ps(acc[r][1], scale));
    }
  }
}

VOXLET_AVX2 void attendBlock(Scratch& scratch, const wsp_ggml_tensor* q, const wsp_ggml_tensor* mask,
                             wsp_ggml_tensor* dst, float scale, int64_t head, int64_t first, int64_t count,
                             int64_t keys) {
  const float* queries = scratch.queries.data();
  const float* maskColumns = transposeBlock(scratch, q, mask, scale, head, first, count, keys);

  // Each tile of keys serves every group of queries while it is at hand.
  float* scores = scratch.scores.data();
  const int64_t tiles = (keys + kKeyTile - 1) / kKeyTile;
  for (int64_t tile = 0; tile < tiles; ++tile) {
    const float* keyRows = scratch.keys.data() + tile * kKeyTile * kDepth;
    for (int64_t group = 0; group < count; group += 16) {
      float* scoreRows = scores + tile * kKeyTile * kQueryBlock + group;
      if (count - group > 8)
        scoreTile<2>(keyRows, queries + group, scoreRows);
      else
        scoreTile<1>(keyRows, queries + group, scoreRows);
    }
  }
  alignas(32) float inverse[kQueryBlock];
  for (int64_t x = 0; x < count; x += 8)
    _mm256_store_ps(inverse + x, softmaxColumns(scores + x, maskColumns != nullptr ? maskColumns + x : nullptr, keys));

  // The sums go through the block's outputs a run of keys at a time, so the
  // run's values stay in the nearest cache for every tile of queries; each
  // sum still takes the keys in order.
  for (int64_t begin = 0; begin < keys; begin += kKeyRun) {
    const int64_t end = std::min(keys, begin + kKeyRun);
    for (int64_t c = 0; c < count; c += kOutRows) {
      const int rows = static_cast<int>(std::min(kOutRows, count - c));
      float* out[kOutRows];
      for (int r = 0; r < kOutRows; ++r)
        out[r] = reinterpret_cast<float*>(static_cast<char*>(dst->data) + head * dst->nb[1] +
                                          (first + c + std::min(r, rows - 1)) * dst->nb[2]);
      outputTile(scores + c, scratch.values.data(), begin, end, end == keys, inverse + c, out, rows);
    }
  }
}

VOXLET_AVX2 void widenHead(Scratch& scratch, const wsp_ggml_tensor* k, const wsp_ggml_tensor* v, int64_t head,
                           int64_t keys) {
  for (int64_t j = 0; j < keys; ++j) {
    const int64_t cell = scratch.cells[static_cast<size_t>(j)];
    widenRow(static_cast<const char*>(k->data) + cell * k->nb[1] + head * k->nb[2], scratch.keys.data() + j * kDepth);
    widenRow(static_cast<const char*>(v->data) + cell * v->nb[1] + head * v->nb[2], scratch.values.data() + j * kDepth);
  }
}

}  // namespace avx2

constexpr Form kAvx2{avx2::kKeyTile, avx2::widenHead, avx2::attendBlock};

#undef VOXLET_AVX2
#pragma GCC diagnostic pop

// The units are (head, block of queries) pairs in head order, split into
// contiguous runs, so a thread widens each of its heads once.
void attend(const Form& form, wsp_ggml_tensor* dst, int ith, int nth, float scale) {
  const wsp_ggml_tensor* q = dst->src[0];
  const wsp_ggml_tensor* k = dst->src[1];
  const wsp_ggml_tensor* v = dst->src[2];
  const wsp_ggml_tensor* mask = dst->src[3];
  const int64_t queries = q->ne[1], heads = q->ne[2];
  const int64_t blocks = (queries + kQueryBlock - 1) / kQueryBlock;
  const int64_t units = heads * blocks;
  const int64_t firstUnit = units * ith / nth, endUnit = units * (ith + 1) / nth;
  if (firstUnit == endUnit) return;
  thread_local Scratch scratch;
  // Only the cells some query sees are read. A decoder's cache is read in
  // multiples of 256 cells, most of them empty; and a cell no query sees may
  // hold anything, NaN included, which a zero weight would not cancel.
  scratch.cells.clear();
  if (mask == nullptr) {
    for (int64_t j = 0; j < k->ne[1]; ++j) scratch.cells.push_back(j);
  } else {
    const wsp_ggml_fp16_t minusInfinity = wsp_ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
    for (int64_t j = 0; j < k->ne[1]; ++j)
      for (int64_t row = 0; row < queries; ++row) {
        const auto* values =
            reinterpret_cast<const wsp_ggml_fp16_t*>(static_cast<const char*>(mask->data) + row * mask->nb[1]);
        if (values[j] != minusInfinity) {
          scratch.cells.push_back(j);
          break;
        }
      }
  }
  // Every query sees nothing: each gets zeros.
  if (scratch.cells.empty()) {
    for (int64_t unit = firstUnit; unit < endUnit; ++unit) {
      const int64_t head = unit / blocks, first = unit % blocks * kQueryBlock;
      for (int64_t c = first; c < std::min(first + kQueryBlock, queries); ++c)
        std::memset(static_cast<char*>(dst->data) + head * dst->nb[1] + c * dst->nb[2], 0, kDepth * sizeof(float));
    }
    return;
  }
  const auto keys = static_cast<int64_t>(scratch.cells.size());
  const int64_t paddedKeys = (keys + form.keyTile - 1) / form.keyTile * form.keyTile;
  scratch.keys.assign(static_cast<size_t>(paddedKeys * kDepth), 0.0f);
  scratch.values.resize(static_cast<size_t>(keys * kDepth));
  scratch.queries.resize(static_cast<size_t>(kDepth * kQueryBlock));
  scratch.scores.resize(static_cast<size_t>((paddedKeys + 1) * kQueryBlock));
  if (mask != nullptr) scratch.mask.resize(static_cast<size_t>(keys * kQueryBlock));
  int64_t widened = -1;
  for (int64_t unit = firstUnit; unit < endUnit; ++unit) {
    const int64_t head = unit / blocks, block = unit % blocks;
    if (head != widened) {
      form.widenHead(scratch, k, v, head, keys);
      widened = head;
    }
    const int64_t first = block * kQueryBlock;
    form.attendBlock(scratch, q, mask, dst, scale, head, first, std::min(kQueryBlock, queries - first), keys);
  }
}

bool hasAvx512() {
  static const bool supported = cpu::offersAll(cpu::supportedFeatures(), {"AVX512F", "AVX512BW", "AVX512VL", "F16C", "FMA"});
  return supported;
}

bool hasAvx2() {
  static const bool supported = cpu::offersAll(cpu::supportedFeatures(), {"AVX", "AVX2", "FMA", "F16C"});
  return supported;
}

void avx512Op(wsp_ggml_tensor* dst, int ith, int nth, void* userdata) {
  attend(kAvx512, dst, ith, nth, scaleOfPointer(userdata));
}

void avx2Op(wsp_ggml_tensor* dst, int ith, int nth, void* userdata) {
  attend(kAvx2, dst, ith, nth, scaleOfPointer(userdata));
}
#endif

// The form a graph node runs, or nullptr where the processor has neither.
const Form* formFor(HalfAttentionForm form) {
#if defined(__x86_64__)
  if (form == HalfAttentionForm::automatic && hasAvx512()) return &kAvx512;
  if (hasAvx2()) return &kAvx2;
#else
  (void)form;
#endif
  return nullptr;
}

bool rowsOfHalves(const wsp_ggml_tensor* t) {
  return t->type == WSP_GGML_TYPE_F16 && t->ne[0] == kDepth && t->nb[0] == sizeof(wsp_ggml_fp16_t) && t->ne[3] == 1;
}

}  // namespace

bool halfCacheAttentionAvailable(HalfAttentionForm form) { return formFor(form) != nullptr; }

wsp_ggml_tensor* halfCacheAttentionWith(wsp_ggml_context* ctx, wsp_ggml_tensor* q, wsp_ggml_tensor* k,
                                        wsp_ggml_tensor* v, wsp_ggml_tensor* mask, float scale,
                                        HalfAttentionForm form) {
#if defined(__x86_64__)
  const Form* chosen = formFor(form);
  if (chosen == nullptr) return nullptr;
  if (q->type != WSP_GGML_TYPE_F32 || q->ne[0] != kDepth || q->ne[3] != 1 || !rowsOfHalves(k) || !rowsOfHalves(v))
    return nullptr;
  if (k->ne[1] != v->ne[1] || k->ne[2] != q->ne[2] || v->ne[2] != q->ne[2] || k->ne[1] < 1) return nullptr;
  if (mask != nullptr && (mask->type != WSP_GGML_TYPE_F16 || mask->ne[0] < k->ne[1] || mask->ne[1] < q->ne[1] ||
                          mask->ne[2] != 1 || mask->ne[3] != 1 || mask->nb[0] != sizeof(wsp_ggml_fp16_t)))
    return nullptr;
  wsp_ggml_tensor* args[] = {q, k, v, mask};
  return wsp_ggml_custom_4d(ctx, WSP_GGML_TYPE_F32, kDepth, q->ne[2], q->ne[1], 1, args, mask != nullptr ? 4 : 3,
                            chosen == &kAvx512 ? avx512Op : avx2Op, WSP_GGML_N_TASKS_MAX, scaleAsPointer(scale));
#else
  (void)ctx, (void)q, (void)k, (void)v, (void)mask, (void)scale, (void)form;
  return nullptr;
#endif
}

wsp_ggml_tensor* halfCacheAttention(wsp_ggml_context* ctx, wsp_ggml_tensor* q, wsp_ggml_tensor* k, wsp_ggml_tensor* v,
                                    wsp_ggml_tensor* mask, float scale) {
  return halfCacheAttentionWith(ctx, q, k, v, mask, scale, HalfAttentionForm::automatic);
}

}  // namespace voxlet
