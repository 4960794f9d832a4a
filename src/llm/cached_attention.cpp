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
  std::vector<float> keys;    // a block of widened keys
  std::vector<float> inverse;
};
thread_local Scratch scratch;

constexpr int kKeyBlock = 4;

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

// Values [first, first + 8 · Vectors) of the outputs of queries i and
// i + 1 (when `queries` is 2): the weights times the values, summed over the
// cells in order, times 1 / the weights' sum.
template <int Vectors>
VOXLET_AVX2 void weightedSums(const Unit& unit, int i, int queries, int64_t first) {
  const int64_t cells = unit.visible;
  const float* w0 = scratch.scores.data() + i * cells;
  const float* w1 = queries == 2 ? w0 + cells : w0;
  __m256 a0[Vectors], a1[Vectors];
  for (int k = 0; k < Vectors; ++k) a0[k] = a1[k] = _mm256_setzero_ps();
  for (int64_t j = 0; j < cells; ++j) {
    const uint16_t* value = unit.values + static_cast<size_t>(j) * unit.valueCellStride + first;
    const __m256 p0 = _mm256_broadcast_ss(w0 + j), p1 = _mm256_broadcast_ss(w1 + j);
    for (int k = 0; k < Vectors; ++k) {
      const __m256 v = widen(value + 8 * k);
      a0[k] = _mm256_fmadd_ps(p0, v, a0[k]);
      a1[k] = _mm256_fmadd_ps(p1, v, a1[k]);
    }
  }
  for (int q = 0; q < queries; ++q) {
    const __m256 scale = _mm256_set1_ps(scratch.inverse[static_cast<size_t>(i + q)]);
    float* out = unit.out + (i + q) * unit.headDim + first;
    for (int k = 0; k < Vectors; ++k) _mm256_storeu_ps(out + 8 * k, _mm256_mul_ps(q == 0 ? a0[k] : a1[k], scale));
  }
}

// Each score, weight and output value is computed by the same sequence of
// operations whatever the group, the block a key falls in, or the thread.
VOXLET_AVX2 void attendAvx2(const Unit& unit) {
  const int64_t depth = unit.headDim, cells = unit.visible;
  scratch.scores.resize(static_cast<size_t>(unit.group * cells));
  scratch.keys.resize(static_cast<size_t>(kKeyBlock * depth));
  scratch.inverse.resize(static_cast<size_t>(unit.group));
  float* keys = scratch.keys.data();

  // Scores: a block of keys widened once for every query of the group.
  for (int64_t first = 0; first < cells; first += kKeyBlock) {
    const int count = static_cast<int>(std::min<int64_t>(kKeyBlock, cells - first));
    for (int r = 0; r < count; ++r) {
      const uint16_t* key = unit.keys + static_cast<size_t>(first + r) * unit.keyCellStride;
      for (int64_t d = 0; d < depth; d += 8) _mm256_storeu_ps(keys + r * depth + d, widen(key + d));
    }
    for (int i = 0; i < unit.group; ++i) {
      const float* q = unit.query(i);
      __m256 acc[kKeyBlock] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
      for (int64_t d = 0; d < depth; d += 8) {
        const __m256 qv = _mm256_loadu_ps(q + d);
        for (int r = 0; r < kKeyBlock; ++r) acc[r] = _mm256_fmadd_ps(qv, _mm256_loadu_ps(keys + r * depth + d), acc[r]);
      }
      float* scores = scratch.scores.data() + i * cells + first;
      for (int r = 0; r < count; ++r) scores[r] = horizontalSum(acc[r]) * unit.scale;
    }
  }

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

  // Weighted sums of two queries at a time: one widening of a value serves both.
  for (int i = 0; i < unit.group; i += 2) {
    const int queries = std::min(2, unit.group - i);
    int64_t d = 0;
    for (; depth - d >= 32; d += 32) weightedSums<4>(unit, i, queries, d);
    if (depth - d >= 16) weightedSums<2>(unit, i, queries, d), d += 16;
    if (depth - d >= 8) weightedSums<1>(unit, i, queries, d);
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
