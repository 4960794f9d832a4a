#include "llm/cached_attention.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "ggml-impl.h"
#include "ggml.h"
#include "neural/vector_math.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace voxlet {
namespace {

// One unit: `group` query heads against one key-value head's cells.
struct Unit {
  const char* queries = nullptr;
  size_t queryStride = 0;  // bytes from one query head to the next
  int group = 0;
  const uint16_t* keys = nullptr;
  const uint16_t* values = nullptr;
  size_t keyCellStride = 0, valueCellStride = 0;  // in halves
  int64_t headDim = 0;
  int64_t visible = 0;
  float scale = 0;
  float* out = nullptr;  // group × headDim
  const float* query(int i) const { return reinterpret_cast<const float*>(queries + static_cast<size_t>(i) * queryStride); }
};

struct Scratch {
  std::vector<float> scores;  // [group][visible], then the softmax weights
  std::vector<float> inverse;
};
thread_local Scratch scratch;

void attendPortable(const Unit& unit) {
  const int64_t depth = unit.headDim, cells = unit.visible;
  scratch.scores.resize(static_cast<size_t>(unit.group * cells));
  for (int i = 0; i < unit.group; ++i) {
    const float* q = unit.query(i);
    float* scores = scratch.scores.data() + i * cells;
    float largest = -std::numeric_limits<float>::infinity();
    for (int64_t j = 0; j < cells; ++j) {
      const uint16_t* key = unit.keys + static_cast<size_t>(j) * unit.keyCellStride;
      float dot = 0;
      for (int64_t d = 0; d < depth; ++d) dot += q[d] * wsp_ggml_fp16_to_fp32(key[d]);
      scores[j] = dot * unit.scale;
      largest = std::max(largest, scores[j]);
    }
    float total = 0;
    for (int64_t j = 0; j < cells; ++j) total += scores[j] = std::exp(scores[j] - largest);
    float* out = unit.out + i * depth;
    std::fill_n(out, depth, 0.0f);
    for (int64_t j = 0; j < cells; ++j) {
      const uint16_t* value = unit.values + static_cast<size_t>(j) * unit.valueCellStride;
      for (int64_t d = 0; d < depth; ++d) out[d] += scores[j] * wsp_ggml_fp16_to_fp32(value[d]);
    }
    for (int64_t d = 0; d < depth; ++d) out[d] /= total;
  }
}

#if defined(__x86_64__)
#define VOXLET_AVX2 __attribute__((target("avx2,fma,f16c")))

VOXLET_AVX2 inline __m256 widen(const uint16_t* half) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(half)));
}

VOXLET_AVX2 inline float horizontalSum(__m256 v) {
  __m128 sum = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  sum = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));
  sum = _mm_add_ss(sum, _mm_shuffle_ps(sum, sum, 1));
  return _mm_cvtss_f32(sum);
}

// GCC keeps accumulators held in arrays on the stack, a store and a load in
// every step of their chains: the kernels below name each one.

// Scores of queries i and i + 1 (i twice when `pair` is false) against the
// `count` (1 to 4) keys from `first`, each key widened once for both. A
// score is its 8-wide products summed along the head in order, then across
// the vector: the same operations for a key and query wherever they fall.
VOXLET_AVX2 void scoreBlock(const Unit& unit, int i, bool pair, int64_t first, int count) {
  const int64_t cells = unit.visible;
  auto key = [&](int r) {
    return unit.keys + static_cast<size_t>(first + std::min(r, count - 1)) * unit.keyCellStride;
  };
  const uint16_t *k0 = key(0), *k1 = key(1), *k2 = key(2), *k3 = key(3);
  const float* q0 = unit.query(i);
  const float* q1 = pair ? unit.query(i + 1) : q0;
  __m256 a00 = _mm256_setzero_ps(), a01 = a00, a02 = a00, a03 = a00, a10 = a00, a11 = a00, a12 = a00, a13 = a00;
  for (int64_t d = 0; d < unit.headDim; d += 8) {
    const __m256 x0 = _mm256_loadu_ps(q0 + d), x1 = _mm256_loadu_ps(q1 + d);
    __m256 k = widen(k0 + d);
    a00 = _mm256_fmadd_ps(x0, k, a00);
    a10 = _mm256_fmadd_ps(x1, k, a10);
    k = widen(k1 + d);
    a01 = _mm256_fmadd_ps(x0, k, a01);
    a11 = _mm256_fmadd_ps(x1, k, a11);
    k = widen(k2 + d);
    a02 = _mm256_fmadd_ps(x0, k, a02);
    a12 = _mm256_fmadd_ps(x1, k, a12);
    k = widen(k3 + d);
    a03 = _mm256_fmadd_ps(x0, k, a03);
    a13 = _mm256_fmadd_ps(x1, k, a13);
  }
  const float scale = unit.scale;
  float* s0 = scratch.scores.data() + i * cells + first;
  const float r0[4] = {horizontalSum(a00) * scale, horizontalSum(a01) * scale, horizontalSum(a02) * scale,
                       horizontalSum(a03) * scale};
  std::copy_n(r0, count, s0);
  if (pair) {
    const float r1[4] = {horizontalSum(a10) * scale, horizontalSum(a11) * scale, horizontalSum(a12) * scale,
                         horizontalSum(a13) * scale};
    std::copy_n(r1, count, s0 + cells);
  }
}

// Values [first, first + 32) of the outputs of queries i and i + 1 (i twice
// when `pair` is false): the weights times the values, summed over the cells
// in order, times 1 / the weights' sum.
VOXLET_AVX2 void weightedSums32(const Unit& unit, int i, bool pair, int64_t first) {
  const int64_t cells = unit.visible;
  const float* w0 = scratch.scores.data() + i * cells;
  const float* w1 = pair ? w0 + cells : w0;
  __m256 a00 = _mm256_setzero_ps(), a01 = a00, a02 = a00, a03 = a00, a10 = a00, a11 = a00, a12 = a00, a13 = a00;
  for (int64_t j = 0; j < cells; ++j) {
    const uint16_t* value = unit.values + static_cast<size_t>(j) * unit.valueCellStride + first;
    const __m256 p0 = _mm256_broadcast_ss(w0 + j), p1 = _mm256_broadcast_ss(w1 + j);
    __m256 v = widen(value);
    a00 = _mm256_fmadd_ps(p0, v, a00);
    a10 = _mm256_fmadd_ps(p1, v, a10);
    v = widen(value + 8);
    a01 = _mm256_fmadd_ps(p0, v, a01);
    a11 = _mm256_fmadd_ps(p1, v, a11);
    v = widen(value + 16);
    a02 = _mm256_fmadd_ps(p0, v, a02);
    a12 = _mm256_fmadd_ps(p1, v, a12);
    v = widen(value + 24);
    a03 = _mm256_fmadd_ps(p0, v, a03);
    a13 = _mm256_fmadd_ps(p1, v, a13);
  }
  const __m256 s0 = _mm256_set1_ps(scratch.inverse[static_cast<size_t>(i)]);
  float* out = unit.out + i * unit.headDim + first;
  _mm256_storeu_ps(out, _mm256_mul_ps(a00, s0));
  _mm256_storeu_ps(out + 8, _mm256_mul_ps(a01, s0));
  _mm256_storeu_ps(out + 16, _mm256_mul_ps(a02, s0));
  _mm256_storeu_ps(out + 24, _mm256_mul_ps(a03, s0));
  if (!pair) return;
  const __m256 s1 = _mm256_set1_ps(scratch.inverse[static_cast<size_t>(i) + 1]);
  out += unit.headDim;
  _mm256_storeu_ps(out, _mm256_mul_ps(a10, s1));
  _mm256_storeu_ps(out + 8, _mm256_mul_ps(a11, s1));
  _mm256_storeu_ps(out + 16, _mm256_mul_ps(a12, s1));
  _mm256_storeu_ps(out + 24, _mm256_mul_ps(a13, s1));
}

// The same for 8 values [first, first + 8): each value's sum is the one
// weightedSums32 computes.
VOXLET_AVX2 void weightedSums8(const Unit& unit, int i, bool pair, int64_t first) {
  const int64_t cells = unit.visible;
  const float* w0 = scratch.scores.data() + i * cells;
  const float* w1 = pair ? w0 + cells : w0;
  __m256 a0 = _mm256_setzero_ps(), a1 = a0;
  for (int64_t j = 0; j < cells; ++j) {
    const __m256 v = widen(unit.values + static_cast<size_t>(j) * unit.valueCellStride + first);
    a0 = _mm256_fmadd_ps(_mm256_broadcast_ss(w0 + j), v, a0);
    a1 = _mm256_fmadd_ps(_mm256_broadcast_ss(w1 + j), v, a1);
  }
  float* out = unit.out + i * unit.headDim + first;
  _mm256_storeu_ps(out, _mm256_mul_ps(a0, _mm256_set1_ps(scratch.inverse[static_cast<size_t>(i)])));
  if (pair)
    _mm256_storeu_ps(out + unit.headDim,
                     _mm256_mul_ps(a1, _mm256_set1_ps(scratch.inverse[static_cast<size_t>(i) + 1])));
}

VOXLET_AVX2 void attendAvx2(const Unit& unit) {
  const int64_t depth = unit.headDim, cells = unit.visible;
  scratch.scores.resize(static_cast<size_t>(unit.group * cells));
  scratch.inverse.resize(static_cast<size_t>(unit.group));
  for (int i = 0; i < unit.group; i += 2)
    for (int64_t first = 0; first < cells; first += 4)
      scoreBlock(unit, i, i + 1 < unit.group, first, static_cast<int>(std::min<int64_t>(4, cells - first)));

  // Softmax in place; the tail of a row goes through the same vector exp.
  for (int i = 0; i < unit.group; ++i) {
    float* scores = scratch.scores.data() + i * cells;
    float largest = -std::numeric_limits<float>::infinity();
    for (int64_t j = 0; j < cells; ++j) largest = std::max(largest, scores[j]);
    const __m256 shift = _mm256_set1_ps(largest);
    __m256 sum = _mm256_setzero_ps();
    int64_t j = 0;
    for (; j + 8 <= cells; j += 8) {
      const __m256 e = vec256::expNonPositive(_mm256_sub_ps(_mm256_loadu_ps(scores + j), shift));
      _mm256_storeu_ps(scores + j, e);
      sum = _mm256_add_ps(sum, e);
    }
    float total = horizontalSum(sum);
    if (j < cells) {
      alignas(32) float tail[8] = {};
      std::copy(scores + j, scores + cells, tail);
      _mm256_store_ps(tail, vec256::expNonPositive(_mm256_sub_ps(_mm256_load_ps(tail), shift)));
      for (int64_t k = 0; k < cells - j; ++k) total += scores[j + k] = tail[k];
    }
    scratch.inverse[static_cast<size_t>(i)] = 1.0f / total;
  }

  for (int i = 0; i < unit.group; i += 2) {
    const bool pair = i + 1 < unit.group;
    int64_t d = 0;
    for (; depth - d >= 32; d += 32) weightedSums32(unit, i, pair, d);
    for (; d < depth; d += 8) weightedSums8(unit, i, pair, d);
  }
}

bool hasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                          __builtin_cpu_supports("f16c");
  return has;
}
#endif

void attend(const Unit& unit) {
  if (unit.visible <= 0) {
    std::fill_n(unit.out, unit.group * unit.headDim, 0.0f);
    return;
  }
#if defined(__x86_64__)
  if (hasAvx2() && unit.headDim % 8 == 0) return attendAvx2(unit);
#endif
  attendPortable(unit);
}

float scaleOf(const wsp_ggml_tensor* node) {
  wsp_ggml_custom_op_params params;
  std::memcpy(&params, node->op_params, sizeof params);
  const auto bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(params.userdata));
  float scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return scale;
}

void attentionOp(wsp_ggml_tensor* dst, int ith, int nth, void*) {
  const int64_t units = cachedAttentionUnits(dst), floats = cachedAttentionUnitFloats(dst);
  for (int64_t u = ith; u < units; u += nth) cachedAttentionUnit(dst, u, static_cast<float*>(dst->data) + u * floats);
}

}  // namespace

wsp_ggml_tensor* cachedAttention(wsp_ggml_context* ctx, wsp_ggml_tensor* q, wsp_ggml_tensor* keys,
                                 wsp_ggml_tensor* values, wsp_ggml_tensor* positions, float scale) {
  WSP_GGML_ASSERT(q->type == WSP_GGML_TYPE_F32 && q->nb[0] == sizeof(float));
  WSP_GGML_ASSERT(keys->type == WSP_GGML_TYPE_F16 && values->type == WSP_GGML_TYPE_F16);
  WSP_GGML_ASSERT(keys->ne[0] == q->ne[0] && values->ne[0] == q->ne[0] && keys->ne[1] == values->ne[1]);
  WSP_GGML_ASSERT(q->ne[1] % keys->ne[1] == 0 && positions->ne[0] == q->ne[2]);
  // The scale travels in the operation's own parameters, as the bits of its
  // user pointer: the graph holds no other state of ours.
  uint32_t bits;
  std::memcpy(&bits, &scale, sizeof bits);
  wsp_ggml_tensor* args[] = {q, keys, values, positions};
  return wsp_ggml_custom_4d(ctx, WSP_GGML_TYPE_F32, q->ne[0], q->ne[1], q->ne[2], 1, args, 4, attentionOp,
                            WSP_GGML_N_TASKS_MAX, reinterpret_cast<void*>(static_cast<uintptr_t>(bits)));
}

int64_t cachedAttentionUnits(const wsp_ggml_tensor* node) {
  if (node->op != WSP_GGML_OP_CUSTOM) return 0;
  wsp_ggml_custom_op_params params;
  std::memcpy(&params, node->op_params, sizeof params);
  if (params.fun != attentionOp) return 0;
  return node->src[0]->ne[2] * node->src[1]->ne[1];
}

int64_t cachedAttentionUnitFloats(const wsp_ggml_tensor* node) {
  return node->ne[0] * (node->src[0]->ne[1] / node->src[1]->ne[1]);
}

void cachedAttentionUnit(const wsp_ggml_tensor* node, int64_t unit, float* out) {
  const wsp_ggml_tensor* q = node->src[0];
  const wsp_ggml_tensor* keys = node->src[1];
  const wsp_ggml_tensor* values = node->src[2];
  const wsp_ggml_tensor* positions = node->src[3];
  const int64_t keyValueHeads = keys->ne[1];
  const int64_t token = unit / keyValueHeads, head = unit % keyValueHeads;
  Unit work;
  work.group = static_cast<int>(q->ne[1] / keyValueHeads);
  work.queries = static_cast<const char*>(q->data) + token * q->nb[2] + head * work.group * q->nb[1];
  work.queryStride = q->nb[1];
  work.keys = reinterpret_cast<const uint16_t*>(static_cast<const char*>(keys->data) + head * keys->nb[1]);
  work.values = reinterpret_cast<const uint16_t*>(static_cast<const char*>(values->data) + head * values->nb[1]);
  work.keyCellStride = keys->nb[2] / sizeof(uint16_t);
  work.valueCellStride = values->nb[2] / sizeof(uint16_t);
  work.headDim = q->ne[0];
  const int32_t last = static_cast<const int32_t*>(positions->data)[token];
  work.visible = std::clamp<int64_t>(int64_t{last} + 1, 0, std::min(keys->ne[2], values->ne[2]));
  work.scale = scaleOf(node);
  work.out = out;
  attend(work);
}

}  // namespace voxlet
